#pragma once

#include <QDataStream>
#include <QFile>
#include <QString>
#include <cmath>

namespace velvora::bench {

// A mono 16-bit WAV of a swelling tone, so that a waveform of it has shape; tones of different
// pitch are files of different content.
inline void writeTone(const QString& path, double seconds, int rate = 8000, double hertz = 220)
{
    const auto frames = static_cast<quint32>(seconds * rate);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + frames * 2);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2)
        << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(frames * 2);
    for (quint32 i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double level = 0.2 + 0.7 * std::fabs(std::sin(t * 0.9));
        out << static_cast<qint16>(30000 * level * std::sin(2 * M_PI * hertz * t));
    }
}

} // namespace velvora::bench
