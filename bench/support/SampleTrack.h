#pragma once

#include "core/DanceStyle.h"
#include "core/Track.h"

#include <QStringList>
#include <QTimeZone>
#include <QUuid>

namespace velvora::bench {

// Track `i` of the benchmarks' generated library: varied titles from a small word list, a
// thousand artists, three thousand albums, BPMs, energies, years, comments, tags, a dance style
// on every eleventh and a DRM flag on every fiftieth track.
inline Track sampleTrack(int i)
{
    static const QStringList words{QStringLiteral("Salsa"), QStringLiteral("Noche"),
        QStringLiteral("Amor"), QStringLiteral("Tango"), QStringLiteral("Ritmo"),
        QStringLiteral("Café"), QStringLiteral("Luna"), QStringLiteral("Corazón"),
        QStringLiteral("Fiesta"), QStringLiteral("Mar")};
    Track t;
    t.id = QUuid::createUuid();
    t.sourceType = Track::SourceType::itunes;
    t.title = words.at(i % 10) + u' ' + words.at((i / 10) % 10) + u' ' + QString::number(i);
    t.artist = QStringLiteral("Artist %1").arg(i % 997);
    t.album = QStringLiteral("Album %1").arg(i % 3001);
    t.sourcePath = Location::fromLocalFile(QStringLiteral("/music/%1.mp3").arg(i));
    t.duration = 180 + i % 120;
    t.bpm = 60 + i % 140;
    t.rawBPM = t.bpm;
    t.energy = 1 + i % 5;
    t.year = 1960 + i % 60;
    t.status = Track::ProcessingStatus::ready;
    t.createdAt = QDateTime::fromSecsSinceEpoch(1'600'000'000 + i, QTimeZone::utc());
    if (i % 7 == 0)
        t.comment = QStringLiteral("Gut für Kurs %1").arg(i % 13);
    if (i % 5 == 0)
        t.tags = {QStringLiteral("Kurs"), QStringLiteral("Warmup")};
    if (i % 11 == 0)
        t.danceStyle = DanceStyle::tango;
    t.mood = Mood(i % 3);
    t.instrumental = i % 2 == 0;
    t.drmProtected = i % 50 == 0;
    t.playCount = i % 17;
    return t;
}

} // namespace velvora::bench
