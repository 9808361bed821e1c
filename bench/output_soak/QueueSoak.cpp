#include "output_soak/QueueSoak.h"

#include "core/CrossfadeProfile.h"
#include "core/Database.h"
#include "core/Track.h"
#include "core/TrackRepository.h"
#include "heard_latency/TrackFiles.h"
#include "output_soak/QueueMoments.h"
#include "platform/sched/QtScheduler.h"
#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"
#include "support/FakeSystemVolume.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace velvora::soak {

double queuePlan::rateAt(double heard)
{
    const auto step = static_cast<int>(std::floor(heard / kTempoEvery));
    if (step <= 0)
        return 1.0;
    return step % 2 == 1 ? kSlow : kFast;
}

double queuePlan::heardSeconds()
{
    return kTracks * kTrackSeconds + (kTracks - 1) * kHold;
}

namespace {

using Kind = QueueMoment::Kind;

// The reference's material: the stems mixed, looped to be long enough, and each kTempoEvery of
// what is heard stretched at its rate, in turn.
bool writeQueueMix(const Stems& stems, const QString& path)
{
    using namespace queuePlan;
    QStringList arguments;
    for (const Location* stem :
        {&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL})
        arguments << "-stream_loop" << QString::number(kTracks) << "-i"
                  << "file:" + stem->localPath();
    const double heard = heardSeconds();
    const auto pieces = static_cast<int>(std::ceil(heard / kTempoEvery));
    QString graph = QString("[0:a][1:a][2:a][3:a]amix=inputs=4:normalize=0,asplit=%1").arg(pieces);
    QString joined;
    for (int i = 0; i < pieces; ++i)
        graph += QString("[p%1]").arg(i);
    double from = 0.0;
    for (int i = 0; i < pieces; ++i) {
        const double rate = rateAt(i * kTempoEvery);
        const double material = std::min(kTempoEvery, heard - i * kTempoEvery) * rate;
        graph += QString(";[p%1]atrim=start=%2:duration=%3,asetpts=PTS-STARTPTS,atempo=%4[t%1]")
                     .arg(i)
                     .arg(from, 0, 'f', 4)
                     .arg(material, 0, 'f', 4)
                     .arg(rate);
        joined += QString("[t%1]").arg(i);
        from += material;
    }
    graph += ";" + joined + QString("concat=n=%1:v=0:a=1,aresample=48000").arg(pieces);
    arguments << "-filter_complex" << graph << "-ac"
              << "2"
              << "-c:a"
              << "pcm_f32le"
              << "file:" + path;
    return runFFmpeg({arguments});
}

Track queueTrack(int number, const Stems& stems)
{
    Track track;
    track.id = QUuid::createUuid();
    track.title = QString("queue %1").arg(number);
    track.fileHash = track.title;
    track.duration = queuePlan::kTrackSeconds;
    track.bpm = queuePlan::kBPM;
    track.status = Track::ProcessingStatus::ready;
    track.createdAt = QDateTime::currentDateTimeUtc();
    // The file stands in for stems that fail to open; these open.
    track.sourcePath = stems.drumsURL;
    return track;
}

// The queue's tracks stored in the library, each with a copy of the stems in `stemFolder` where
// a separation of it leaves them; none when that fails.
std::optional<QList<Track>> storeQueue(
    TrackRepository& repository, const QString& stemFolder, const Stems& stems)
{
    QList<Track> queue;
    for (int number = 1; number <= queuePlan::kTracks; ++number) {
        const Track stored = repository.save(queueTrack(number, stems));
        const std::optional<Stems> placed = bench::placeStems(stemFolder, stored.id);
        if (!placed)
            return std::nullopt;
        repository.saveStems(*placed);
        queue.append(stored);
    }
    return queue;
}

// Follows the coordinator through the queue's play: what it does when, on the clock of what is
// heard, and the target tempo by the plan.
class QueueDriver final {
public:
    explicit QueueDriver(PlaybackCoordinator& coordinator)
        : coordinator_(coordinator)
    {
        clock_.start();
    }

    // One look, between runs of the event loop.
    void look()
    {
        const double now = seconds();
        if (!heardFrom_) {
            if (coordinator_.currentPosition() <= 0)
                return;
            heardFrom_ = now;
            moments_.push_back({Kind::trackStart, 0.0});
        }
        const double heard = now - *heardFrom_;
        if (const auto step = static_cast<int>(heard / queuePlan::kTempoEvery); step > tempoStep_) {
            tempoStep_ = step;
            coordinator_.setTargetBPM(queuePlan::kBPM * queuePlan::rateAt(heard));
            moments_.push_back({Kind::tempo, heard});
        }
        if (coordinator_.inAmbientBridge() != inBridge_) {
            inBridge_ = !inBridge_;
            endedInLoop_ = false;
            moments_.push_back({inBridge_ ? Kind::bridgeIn : Kind::nextTrackIn, heard});
            bridges_ += inBridge_ ? 1 : 0;
        }
        if (inBridge_ && !endedInLoop_ && coordinator_.duration() > 0
            && coordinator_.currentPosition() >= coordinator_.duration()) {
            endedInLoop_ = true;
            moments_.push_back({Kind::trackEndsInLoop, heard});
        }
        if (coordinator_.transitioning() != transitioning_) {
            transitioning_ = !transitioning_;
            if (!transitioning_)
                moments_.push_back({Kind::bridgeOut, heard});
        }
    }

    // What the graph told the program's debug log (dropouts, underruns), on the clock of what is
    // heard: at most one report a second, so each falls up to a second after what it counts.
    struct Report {
        double at;
        const char* what;
        int64_t total;
    };
    void report(const char* what, int64_t total)
    {
        if (heardFrom_)
            reports_.push_back({seconds() - *heardFrom_, what, total});
    }
    [[nodiscard]] const std::vector<Report>& reports() const { return reports_; }
    [[nodiscard]] int bridges() const { return bridges_; }
    [[nodiscard]] const std::vector<QueueMoment>& moments() const { return moments_; }

private:
    [[nodiscard]] double seconds() const { return static_cast<double>(clock_.elapsed()) / 1000.0; }

    PlaybackCoordinator& coordinator_;
    QElapsedTimer clock_;
    std::optional<double> heardFrom_; // on the clock, seconds
    std::vector<QueueMoment> moments_;
    std::vector<Report> reports_;
    int tempoStep_ = 0;
    int bridges_ = 0;
    bool inBridge_ = false;
    bool endedInLoop_ = false;
    bool transitioning_ = false;
};

// The threads of this process that ran for a tenth of a second or more: for each, how long it ran
// and how long it waited, ready to run, for a processor (the kernel's schedstat), since it began.
void sayThreadTimes()
{
    const QString self = "/proc/self/task/";
    for (const QString& task : QDir(self).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(self + task + "/schedstat");
        QFile comm(self + task + "/comm");
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> fields = stat.readAll().simplified().split(' ');
        if (fields.size() < 2)
            continue;
        const double ran = fields.at(0).toDouble() / 1e9;
        const double waited = fields.at(1).toDouble() / 1e9;
        if (ran < 0.1)
            continue;
        std::printf("  thread %s: ran %.1f s, waited %.1f s for a processor\n",
            comm.readAll().trimmed().constData(), ran, waited);
    }
}

// Where `at` (seconds after the first sound) falls in the queue, for a line of its own.
std::string placeText(double at, const std::vector<QueueMoment>& moments)
{
    const QueuePlace place = placeOf(at, moments);
    char text[160];
    int written = std::snprintf(
        text, sizeof text, "in %s (%+.2f s)", partName(place.part.kind), at - place.part.at);
    if (place.tempo && written > 0 && static_cast<std::size_t>(written) < sizeof text)
        std::snprintf(text + written, sizeof text - static_cast<std::size_t>(written),
            ", beside a tempo change (%+.2f s)", at - place.tempo->at);
    return text;
}

void sayGaps(const Figures& figures, const QueueDriver& driver)
{
    const std::vector<QueueMoment>& moments = driver.moments();
    std::string timeline;
    for (const QueueMoment& moment : moments) {
        if (moment.kind == Kind::tempo)
            continue;
        char entry[96];
        std::snprintf(entry, sizeof entry, "%s%.1f s %s", timeline.empty() ? "" : "; ", moment.at,
            partName(moment.kind));
        timeline += entry;
    }
    std::printf("  the queue's parts from: %s; the tempo changed every %.0f s\n", timeline.c_str(),
        queuePlan::kTempoEvery);
    for (const QueueDriver::Report& report : driver.reports())
        std::printf("  program's log at %.1f s heard: %s %lld so far, %s\n", report.at, report.what,
            static_cast<long long>(report.total), placeText(report.at, moments).c_str());
    std::vector<double> starts;
    for (const Figures::Gap& gap : figures.gapsAt) {
        starts.push_back(gap.at);
        std::printf("  gap of %.3f s at %.2f s %s\n", gap.length, gap.at,
            placeText(gap.at, moments).c_str());
    }
    std::printf("  gaps by place: %s\n", countByPlace(starts, moments).c_str());
}

} // namespace

std::optional<StemTrack> makeQueueTrack(const QString& folder)
{
    std::optional<StemTrack> track = makeStemTrack(folder, queuePlan::kTrackSeconds);
    if (!track)
        return std::nullopt;
    track->mix = QDir(folder).filePath("queue-mixed.wav");
    if (!writeQueueMix(track->stems, track->mix))
        return std::nullopt;
    return track;
}

StemOutcome queueSoak(const QString& kind, const StemTrack& track, bool reference)
{
    Stage stage(kind, Load::none, QString());
    if (!stage.ready())
        return {stage.skipped(), std::nullopt};
    if (reference)
        return playedByServer(
            stage, kind, track.mix, queuePlan::heardSeconds(), kQueueCondition, true);

    // The program's data folder, the library and the stems in it, as this user's own.
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    // As the composition root builds them: the graph with the guarded device output (opened on a
    // worker), the automation, the coordinator over the library database.
    QtScheduler scheduler;
    AudioGraph graph(AudioGraph::Config{});
    ProgramOutput output(graph, scheduler, Options{});
    graph.ensureOutputRunning();
    ParameterAutomation automation(scheduler);
    test::FakeSystemVolume volume{1.0f};
    std::optional<Database> database;
    try {
        database.emplace();
    } catch (const std::exception& error) {
        stage.finish();
        std::printf("%s queue: not measured: the library: %s\n", qPrintable(kind), error.what());
        return {};
    }
    TrackRepository repository(*database);
    PlaybackCoordinator coordinator(graph, scheduler, automation, volume, &repository);
    const QString stemFolder = QFileInfo(track.stems.drumsURL.localPath()).path();
    std::optional<QList<Track>> queue = storeQueue(repository, stemFolder, track.stems);
    if (!queue) {
        stage.finish();
        std::printf("%s queue: not measured: the stems could not be stored\n", qPrintable(kind));
        return {};
    }
    CrossfadeProfile profile = coordinator.profile();
    profile.ambientOffset = queuePlan::kAmbientOffset;
    profile.fadeDuration = queuePlan::kFade;
    profile.ambientHold = queuePlan::kHold;
    coordinator.setProfile(profile);
    // The tempo rule on: the first track's tempo becomes the target, at rate 1.0.
    coordinator.setTargetBPMEnabled(true);
    bool finished = false;
    coordinator.onRunFinished = [&] { finished = true; };
    const Track first = queue->takeFirst();
    coordinator.setQueue(*queue);
    coordinator.play(first);

    QueueDriver driver(coordinator);
    graph.setDropoutHandler([&driver](int64_t total) { driver.report("dropouts", total); });
    graph.setUnderrunHandler([&driver](int64_t total) { driver.report("underruns", total); });
    QElapsedTimer clock;
    clock.start();
    const double limit = queuePlan::heardSeconds() + 60.0;
    while (!finished && static_cast<double>(clock.elapsed()) / 1000.0 < limit) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
        driver.look();
    }
    test::waitWithEvents(1000); // the server's buffer plays out
    std::printf("  program: %s\n", qPrintable(realtimeThreadsOf("/proc/self")));
    sayThreadTimes();
    sayServerScheduling(stage.server().environment().value("XDG_RUNTIME_DIR"));
    const int64_t dropouts = output.guarded->dropouts();
    const int64_t underruns = graph.underruns();
    const std::string deviceName = output.device->name();
    const QString& recording = stage.finish();
    coordinator.stop();
    graph.setDropoutHandler({});
    graph.setUnderrunHandler({});
    if (!output.deviceRuns) {
        std::printf("%s queue: not measured: no sound device (%s)\n", qPrintable(kind),
            output.fallback.c_str());
        return {};
    }
    const Figures figures = measure(recording, 2 * limit, 0.0);
    std::printf("%s queue of %d stem tracks through %s: heard %.1f s of about %.1f s, %s, "
                "%d of %d bridges\n",
        qPrintable(kind), queuePlan::kTracks, deviceName.c_str(), figures.heardSeconds,
        queuePlan::heardSeconds(), finished ? "played to its end" : "NOT played to its end",
        driver.bridges(), queuePlan::kTracks - 1);
    sayGaps(figures, driver);
    std::printf("ratio %s_%s_gaps = %d\n", qPrintable(kind), kQueueCondition, figures.gaps);
    std::printf("%s_dropouts_counted = %lld\n", kQueueCondition, static_cast<long long>(dropouts));
    std::printf(
        "%s_underruns_counted = %lld\n", kQueueCondition, static_cast<long long>(underruns));
    std::fflush(stdout);
    if (!finished || driver.bridges() != queuePlan::kTracks - 1)
        return {};
    return {false, figures.gaps};
}

} // namespace velvora::soak
