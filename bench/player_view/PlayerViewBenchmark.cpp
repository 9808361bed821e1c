// The player panel's per-tick costs, each the best of several runs against a plain Qt baseline
// timed in the same run:
//
// ratio tick     = one position tick of the whole panel (the playhead moves 0.1 s on a 22 s
//                  track, so every tick moves the waveform boundary by one bar; the changed
//                  regions are repainted), against QLabel::setText with a new text plus repainting
//                  that label (goal <= 3)
// ratio waveform = painting the 220-bar waveform of an 800 × 38 view at a new progress, against
//                  drawing one 800 × 38 pixmap (goal <= 3)

#include "applemusic/AppleMusicController.h"
#include "platform/audio/AudioGraph.h"
#include "platform/musicservice/UnavailableMusicService.h"
#include "platform/sched/QtScheduler.h"
#include "platform/system/NullSystemVolume.h"
#include "playback/MixSequencer.h"
#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"
#include "support/BestOf.h"
#include "support/ToneFile.h"
#include "ui/player/PlayerView.h"
#include "ui/player/WaveformView.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace velvora;

namespace {

constexpr int runs = 7;
constexpr int ticks = 400;
constexpr int paints = 2000;
constexpr int fileRate = 8000;
constexpr double trackSeconds = 22.0;

void flush()
{
    QApplication::processEvents();
}

double tickRatio()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tone.wav"));
    bench::writeTone(path, trackSeconds, fileRate);

    QtScheduler scheduler;
    AudioGraph graph(AudioGraph::Config{48000, 512, StretcherEngine::shortWindow, false});
    ParameterAutomation automation(scheduler);
    NullSystemVolume volume;
    PlaybackCoordinator playback(graph, scheduler, automation, volume, nullptr);
    playback.setBackgroundRunner([](const std::function<void()>& job) { job(); });
    playback.setFileOpenRunner([](const std::function<void()>& job) { job(); });
    UnavailableMusicService service(scheduler);
    AppleMusicController apple(service, scheduler);
    MixSequencer sequencer(playback, apple, scheduler);

    PlayerView view(playback, sequencer);
    view.resize(1200, 210);
    view.show();
    playback.play(path, QStringLiteral("Walzer"));
    for (int i = 0; i < 20 && playback.waveform().empty(); ++i)
        flush();
    // Paused, so that the coordinator's own tick does not move the playhead under the figures.
    playback.togglePlayPause();
    flush();
    if (playback.waveform().empty() || playback.duration() <= 0)
        std::fprintf(stderr, "the waveform did not arrive; the tick is measured on the bar\n");

    double position = 0;
    const double panel = bench::bestOf(runs, [&] {
        for (int i = 0; i < ticks; ++i) {
            position = std::fmod(position + 0.1, playback.duration());
            playback.playhead().setPosition(position);
            flush();
        }
    });

    QLabel label;
    label.resize(120, 20);
    label.show();
    flush();
    int counter = 0;
    const double reference = bench::bestOf(runs, [&] {
        for (int i = 0; i < ticks; ++i) {
            label.setText(QString::number(++counter));
            flush();
        }
    });
    return panel / reference;
}

double waveformRatio()
{
    std::vector<float> samples(220);
    for (float& value : samples)
        value = static_cast<float>(QRandomGenerator::global()->bounded(1.0));
    WaveformView view;
    view.resize(800, 38);
    view.setSamples(samples);
    QImage target(800, 38, QImage::Format_ARGB32_Premultiplied);
    view.render(&target); // the cached pictures are drawn once, as on the first show

    const double wave = bench::bestOf(runs, [&] {
        for (int i = 0; i < paints; ++i) {
            view.setProgress(static_cast<double>(i % 220) / 220.0);
            QPainter painter(&target);
            view.paintBars(painter);
        }
    });

    QPixmap pixmap(800, 38);
    pixmap.fill(Qt::gray);
    const double reference = bench::bestOf(runs, [&] {
        for (int i = 0; i < paints; ++i) {
            QPainter painter(&target);
            painter.drawPixmap(0, 0, pixmap);
        }
    });
    return wave / reference;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::printf("ratio tick = %.2f\n", tickRatio());
    std::printf("ratio waveform = %.2f\n", waveformRatio());
    return 0;
}
