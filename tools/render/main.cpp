// velvora-render IN OUT.wav --rate 1.1 [--engine finer|short|faster]
// velvora-render --stems DIR OUT.wav [--ambient] --rate 1.1 [--engine finer|short|faster]
// velvora-render --bridge A_DIR B_DIR OUT.wav --rate 1.1 [--engine finer|short|faster]
//
// Plays IN (or the stem set in DIR: drums, bass, vocals and other, each one file named after its
// stem with any audio extension) through the same graph, voice and stretcher as the program,
// offline and as fast as the machine allows, and writes what would have been heard as 16-bit
// stereo WAV. --ambient renders the stems as the ambient bed of the default settings. --bridge
// lets the playback coordinator play the stem set A_DIR with B_DIR queued, with the default
// transition settings, from five seconds before the ambient bridge begins until ten seconds after
// B has taken over.
#include "core/Database.h"
#include "core/TrackRepository.h"
#include "platform/audio/AmbientEffects.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/OfflineOutput.h"
#include "platform/sched/Scheduler.h"
#include "platform/system/NullSystemVolume.h"
#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSaveFile>
#include <QUuid>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

using namespace velvora;

namespace {

constexpr int kRate = 48000;

// The ambient bed of the default settings: the beat stems silent, the other stem at 30 %, closed
// to 800 Hz and 60 % into the hall.
constexpr float kAmbientOtherLevel = 0.3f;
constexpr float kAmbientCutoff = 800.0f;
constexpr float kAmbientWet = 0.6f;

constexpr const char* kStemNames[] = {"drums", "bass", "vocals", "other"};

int usage()
{
    std::cerr
        << "Aufruf: velvora-render EINGABE AUSGABE.wav --rate 1.1 [--engine finer|short|faster]\n"
           "       velvora-render --stems ORDNER AUSGABE.wav [--ambient] --rate 1.1 "
           "[--engine finer|short|faster]\n"
           "       velvora-render --bridge ORDNER_A ORDNER_B AUSGABE.wav --rate 1.1 "
           "[--engine finer|short|faster]\n";
    return 2;
}

// The file in `folder` whose name without extension is `stem`; the first by name if there are
// several, none if there is none.
std::optional<std::string> stemFile(const std::string& folder, const char* stem)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file(error) && entry.path().stem() == stem)
            found.push_back(entry.path().string());
    }
    if (found.empty())
        return std::nullopt;
    std::sort(found.begin(), found.end());
    return found.front();
}

void cannotRead(const std::string& path, const char* reason)
{
    std::cerr << "Datei kann nicht gelesen werden: " << path << " (" << reason << ")\n";
}

std::unique_ptr<AudioDecoder> open(const std::string& path)
{
    try {
        return std::make_unique<AudioDecoder>(path, kRate);
    } catch (const DecodeError& error) {
        cannotRead(
            path, error.kind() == DecodeError::Kind::protectedContent ? "geschützt" : error.what());
        return nullptr;
    }
}

// The decoded audio of `path`, or none (and why on the error stream) when it cannot be opened or
// decodes to nothing: a file that opens may still hold no audio that decodes (a data chunk that
// is empty, sample tables that no data matches), and an empty WAV would only look like its
// rendering.
std::unique_ptr<DecodeCache> openSource(const std::string& path)
{
    std::unique_ptr<AudioDecoder> decoder = open(path);
    if (!decoder)
        return nullptr;
    auto source = std::make_unique<DecodeCache>(std::move(decoder), nullptr);
    source->ensureResident(0, 1);
    if (source->knownEnd() == 0) {
        cannotRead(path, "Die Tonspur enthält keinen dekodierbaren Ton");
        return nullptr;
    }
    return source;
}

// Whether writing `output` would replace one of `inputs`: by the same path, or through a link,
// symbolic or hard, to the same file. A name that does not exist yet names no input.
std::optional<std::string> inputAt(
    const std::string& output, const std::vector<std::string>& inputs)
{
    struct stat target { };
    if (::stat(output.c_str(), &target) != 0)
        return std::nullopt;
    for (const std::string& input : inputs) {
        struct stat source { };
        if (::stat(input.c_str(), &source) == 0 && source.st_dev == target.st_dev
            && source.st_ino == target.st_ino)
            return input;
    }
    return std::nullopt;
}

// The stems of the set in `folder` that are there.
void addStemFiles(const std::string& folder, std::vector<std::string>& files)
{
    for (const char* name : kStemNames) {
        if (auto path = stemFile(folder, name))
            files.push_back(std::move(*path));
    }
}

// Says why when `output` would replace one of `inputs`.
bool writesOntoInput(const std::string& output, const std::vector<std::string>& inputs)
{
    const auto input = inputAt(output, inputs);
    if (input)
        std::cerr << "Die Ausgabedatei " << output << " ist dieselbe Datei wie die Eingabe "
                  << *input
                  << ": Sie würde überschrieben, während sie gelesen wird. Bitte wähle "
                     "eine andere Ausgabedatei.\n";
    return input.has_value();
}

// The WAV is written to a file of its own beside OUT, made for it alone, and takes OUT's place
// only once it is complete: an OUT that is also read (an input under another name) is never cut
// short while it is read, and a rendering that fails leaves an OUT that was there as it was.
bool openOutput(QSaveFile& out, const std::string& path)
{
    out.setFileName(QString::fromStdString(path));
    if (out.open(QIODevice::WriteOnly))
        return true;
    std::cerr << "Ausgabedatei kann nicht geschrieben werden: " << path << " ("
              << out.errorString().toStdString() << ")\n";
    return false;
}

void putLittleEndian(QSaveFile& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.putChar(static_cast<char>((value >> (8 * i)) & 0xff));
}

void writeHeader(QSaveFile& out, uint32_t dataBytes)
{
    out.seek(0);
    out.write("RIFF", 4);
    putLittleEndian(out, 36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    putLittleEndian(out, 16, 4);
    putLittleEndian(out, 1, 2); // PCM
    putLittleEndian(out, 2, 2);
    putLittleEndian(out, kRate, 4);
    putLittleEndian(out, kRate * 4, 4);
    putLittleEndian(out, 4, 2);
    putLittleEndian(out, 16, 2);
    out.write("data", 4);
    putLittleEndian(out, dataBytes, 4);
}

// Time that moves only as fast as the graph can render it: every delayed step of the coordinator
// runs at its due time of the rendered timeline, and the audio up to that time is rendered first.
class OfflineClock final : public Scheduler {
public:
    using Render = std::function<void(double from, double to)>;

    explicit OfflineClock(Render render)
        : render_(std::move(render))
    {
    }

    [[nodiscard]] double now() const override { return now_; }
    void post(Task task) override { (void)schedule(now_, 0, std::move(task)); }
    TaskId after(double seconds, Task task) override
    {
        return schedule(now_ + std::max(seconds, 0.0), 0, std::move(task));
    }
    TaskId every(double seconds, Task task) override
    {
        if (!std::isfinite(seconds) || !(seconds > 0))
            throw std::invalid_argument("interval must be finite and above 0");
        return schedule(now_ + seconds, seconds, std::move(task));
    }
    void cancel(TaskId id) override
    {
        std::lock_guard lock(mutex_);
        const auto found = orderOf_.find(id);
        if (found == orderOf_.end())
            return;
        queue_.erase(found->second);
        orderOf_.erase(found);
    }

    void advanceTo(double until)
    {
        for (;;) {
            Step step;
            double due = 0;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty() || queue_.begin()->first.first > until)
                    break;
                due = queue_.begin()->first.first;
                step = std::move(queue_.begin()->second);
                queue_.erase(queue_.begin());
                orderOf_.erase(step.id);
            }
            moveTo(due);
            // Re-armed before it runs, so that a repeating step can cancel itself.
            if (step.interval > 0)
                (void)schedule(due + step.interval, step.interval, *step.task, step.id);
            (*step.task)();
        }
        moveTo(until);
    }

private:
    struct Step {
        TaskId id{};
        double interval = 0;
        std::shared_ptr<Task> task;
    };
    using Order = std::pair<double, uint64_t>;

    TaskId schedule(double due, double interval, Task task, std::optional<TaskId> id = {})
    {
        std::lock_guard lock(mutex_);
        const TaskId taskId = id ? *id : static_cast<TaskId>(++lastId_);
        const Order order{due, ++sequence_};
        queue_[order] = Step{taskId, interval, std::make_shared<Task>(std::move(task))};
        orderOf_[taskId] = order;
        return taskId;
    }

    void moveTo(double time)
    {
        if (time > now_)
            render_(now_, time);
        now_ = std::max(now_, time);
    }

    Render render_;
    std::mutex mutex_; // post() may come from another thread
    double now_ = 0;
    uint64_t sequence_ = 0;
    uint64_t lastId_ = 0;
    std::map<Order, Step> queue_;
    std::unordered_map<TaskId, Order> orderOf_;
};

// Stores a stem set as a library track of the in-memory database, as stem separation would.
std::optional<Track> storeStemTrack(
    TrackRepository& repository, const std::string& folder, const QString& title)
{
    Stems stems;
    Location* files[] = {&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL};
    for (std::size_t i = 0; i < std::size(kStemNames); ++i) {
        const auto path = stemFile(folder, kStemNames[i]);
        if (!path) {
            std::cerr << "Stem „" << kStemNames[i] << "“ fehlt in " << folder << ".\n";
            return std::nullopt;
        }
        if (!openSource(*path))
            return std::nullopt;
        *files[i] = Location::fromLocalFile(
            QString::fromStdString(std::filesystem::absolute(*path).string()));
    }
    Track track;
    track.id = QUuid::createUuid();
    track.fileHash = QStringLiteral("velvora-render:") + title;
    track.sourcePath = stems.otherURL;
    track.title = title;
    track.status = Track::ProcessingStatus::ready;
    track.createdAt = QDateTime::currentDateTimeUtc();
    track = repository.save(track);
    stems.trackId = track.id;
    stems.modelVersion = QStringLiteral("velvora-render");
    repository.saveStems(stems);
    return track;
}

int renderBridge(const std::string& folderA, const std::string& folderB, const std::string& outPath,
    double rate, StretcherEngine engine)
{
    Database database(DatabaseQueue::openInMemory());
    TrackRepository repository(database);
    const std::optional<Track> a = storeStemTrack(repository, folderA, QStringLiteral("A"));
    const std::optional<Track> b = storeStemTrack(repository, folderB, QStringLiteral("B"));
    if (!a || !b)
        return 1;

    QSaveFile out; // opened once A plays; a failure leaves nothing behind
    AudioGraph graph(AudioGraph::Config{kRate, 512, engine, false});
    OfflineOutput output(graph);
    uint64_t dataBytes = 0;
    bool recording = false;
    std::vector<int16_t> pcm;
    OfflineClock clock([&](double from, double to) {
        const int64_t frames = std::llround(to * kRate) - std::llround(from * kRate);
        if (frames <= 0)
            return;
        const std::vector<float> block = output.render(frames);
        if (!recording)
            return;
        pcm.resize(block.size());
        for (std::size_t i = 0; i < block.size(); ++i)
            pcm[i] = static_cast<int16_t>(std::lrint(std::clamp(block[i], -1.0f, 1.0f) * 32767.0f));
        out.write(reinterpret_cast<const char*>(pcm.data()),
            static_cast<qint64>(pcm.size() * sizeof(int16_t)));
        dataBytes += pcm.size() * sizeof(int16_t);
    });
    ParameterAutomation automation(clock);
    NullSystemVolume volume;
    PlaybackCoordinator player(graph, clock, automation, volume, &repository);
    player.setBackgroundRunner([](const std::function<void()>&) {}); // no waveform needed
    // Offline nothing waits for the files: they open here, and the track starts at the clock's
    // next step.
    player.setFileOpenRunner([](const std::function<void()>& job) { job(); });

    player.play(*a);
    clock.advanceTo(clock.now());
    if (!player.usingStems()) {
        std::cerr << "Die Stems in " << folderA << " lassen sich nicht abspielen.\n";
        return 1;
    }
    if (!openOutput(out, outPath))
        return 1;
    writeHeader(out, 0);
    player.setQueue({*b});
    player.updateNextTitle();
    player.rearmTransition();
    // Without a target tempo every new track would start at its own speed; the rendered rate
    // holds as if the speed slider were held there.
    const auto speed = static_cast<float>(rate);
    QObject::connect(&player, &PlaybackCoordinator::playbackSpeedChanged, &player, [&] {
        if (player.playbackSpeed() != speed)
            player.setPlaybackSpeed(speed);
    });
    player.setPlaybackSpeed(speed);

    const double length = player.duration();
    const double from = std::max(0.0, length - player.profile().ambientOffset - 5.0);
    if (from > 0 && length > 0)
        player.seek(from / length);
    recording = true;
    const double started = clock.now();
    // At most the rest of A played at the rate, the hold, the crossfade and some air.
    const double limit = started + (length - from) / rate + 60.0;
    while (player.currentTrackID() != b->id && clock.now() < limit)
        clock.advanceTo(clock.now() + PlaybackCoordinator::tickInterval);
    const bool arrived = player.currentTrackID() == b->id;
    clock.advanceTo(std::min(clock.now() + 10.0, limit + 10.0));

    writeHeader(out, static_cast<uint32_t>(std::min<uint64_t>(dataBytes, 0xFFFFFF00ull)));
    if (!out.commit()) {
        std::cerr << "Schreiben fehlgeschlagen: " << outPath << "\n";
        return 1;
    }
    std::cout << "Engine " << stretcherEngineName(engine) << ", Rate " << rate
              << ": Ambient-Brücke ab " << from << " s von A, "
              << static_cast<double>(dataBytes / 4) / kRate << " s geschrieben nach " << outPath
              << (arrived ? "" : " (B wurde nicht erreicht)") << "\n";
    return arrived ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> positional;
    std::optional<std::string> stemFolder;
    std::optional<std::pair<std::string, std::string>> bridgeFolders;
    bool ambient = false;
    double rate = 1.0;
    StretcherEngine engine = AudioGraph::Config{}.stretcher;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--rate" && i + 1 < argc) {
            const std::string value = argv[++i];
            const auto [end, error]
                = std::from_chars(value.data(), value.data() + value.size(), rate);
            if (error != std::errc() || end != value.data() + value.size()
                || !(rate >= 0.5 && rate <= 1.5)) {
                std::cerr << "Ungültige Rate „" << value << "“: erlaubt sind 0.5 bis 1.5.\n";
                return 2;
            }
        } else if (argument == "--engine" && i + 1 < argc) {
            const auto chosen = stretcherEngineFromName(argv[++i]);
            if (!chosen) {
                std::cerr << "Unbekannte Engine „" << argv[i] << "“: finer, short oder faster.\n";
                return 2;
            }
            engine = *chosen;
        } else if (argument == "--stems" && i + 1 < argc) {
            stemFolder = argv[++i];
        } else if (argument == "--bridge" && i + 2 < argc) {
            bridgeFolders = std::pair<std::string, std::string>(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (argument == "--ambient") {
            ambient = true;
        } else if (argument.starts_with("--")) {
            return usage();
        } else {
            positional.push_back(argument);
        }
    }
    if (bridgeFolders) {
        if (stemFolder || ambient || positional.size() != 1)
            return usage();
        std::vector<std::string> inputs;
        addStemFiles(bridgeFolders->first, inputs);
        addStemFiles(bridgeFolders->second, inputs);
        if (writesOntoInput(positional.front(), inputs))
            return 2;
        QCoreApplication app(argc, argv);
        try {
            return renderBridge(
                bridgeFolders->first, bridgeFolders->second, positional.front(), rate, engine);
        } catch (const std::exception& error) {
            std::cerr << "Ambient-Brücke fehlgeschlagen: " << error.what() << "\n";
            return 1;
        }
    }
    if (positional.size() != (stemFolder ? 1u : 2u))
        return usage();
    if (ambient && !stemFolder) {
        std::cerr << "--ambient braucht --stems: nur ein Stem-Satz hat einen Ambient-Mix.\n";
        return 2;
    }
    const std::string& outPath = positional.back();
    std::vector<std::string> inputs;
    if (stemFolder)
        addStemFiles(*stemFolder, inputs);
    else
        inputs.push_back(positional.front());
    if (writesOntoInput(outPath, inputs))
        return 2;

    // Everything is opened before the output file is touched, so a failure leaves nothing behind.
    std::vector<std::unique_ptr<DecodeCache>> sources;
    if (stemFolder) {
        for (const char* name : kStemNames) {
            const auto path = stemFile(*stemFolder, name);
            if (!path) {
                std::cerr << "Stem „" << name << "“ fehlt in " << *stemFolder << ".\n";
                return 1;
            }
            sources.push_back(openSource(*path));
            if (!sources.back())
                return 1;
        }
    } else {
        sources.push_back(openSource(positional[0]));
        if (!sources.back())
            return 1;
    }
    AudioGraph graph(AudioGraph::Config{kRate, 512, engine, false});
    OfflineOutput output(graph);
    // Every source plays to its decoded end, whatever its header claims.
    constexpr int64_t kToTheEnd = INT64_MAX / 4;
    const auto voice = stemFolder ? AudioGraph::VoiceId::stemA : AudioGraph::VoiceId::single;
    graph.setRate(voice, static_cast<float>(rate));
    if (stemFolder) {
        AudioGraph::StemSources stems{};
        AudioGraph::StemFrameCounts counts{};
        for (std::size_t stem = 0; stem < stems.size(); ++stem) {
            stems[stem] = sources[stem].get();
            counts[stem] = kToTheEnd;
        }
        if (ambient) {
            graph.setLevel(voice, StemVoice::kBeatLevel, 0.0f);
            graph.setLevel(voice, StemVoice::kOther, kAmbientOtherLevel);
            graph.ambientEffects(voice).setCutoff(kAmbientCutoff);
            graph.ambientEffects(voice).setWet(kAmbientWet);
        }
        graph.scheduleStems(voice, stems, counts, 1, 0);
    } else {
        graph.schedule(voice, sources.front().get(), 1, 0, kToTheEnd);
    }

    QSaveFile out;
    if (!openOutput(out, outPath))
        return 1;
    writeHeader(out, 0); // the samples follow the header; its sizes are filled in at the end

    constexpr int kBlock = 4096;
    std::vector<float> block(kBlock * 2);
    std::vector<int16_t> pcm(kBlock * 2);
    uint64_t dataBytes = 0;
    for (;;) {
        output.render(block.data(), kBlock);
        const VoiceSnapshot state = graph.snapshot(voice);
        // The last block may end partway; trailing silence after the end is cut.
        int frames = kBlock;
        if (state.state != VoiceState::playing && state.state != VoiceState::waiting) {
            while (frames > 0 && block[2 * frames - 1] == 0.0f && block[2 * frames - 2] == 0.0f)
                --frames;
        }
        for (int i = 0; i < frames * 2; ++i)
            pcm[i] = static_cast<int16_t>(std::lrint(std::clamp(block[i], -1.0f, 1.0f) * 32767.0f));
        out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<qint64>(frames) * 4);
        dataBytes += static_cast<uint64_t>(frames) * 4;
        if (frames < kBlock
            || (state.state != VoiceState::playing && state.state != VoiceState::waiting))
            break;
        if (dataBytes > 0xFFFFFF00ull - kBlock * 4) {
            std::cerr << "Ausgabe zu lang für eine WAV-Datei.\n";
            return 1;
        }
    }
    writeHeader(out, static_cast<uint32_t>(dataBytes));
    if (!out.commit()) {
        std::cerr << "Schreiben fehlgeschlagen: " << outPath << "\n";
        return 1;
    }
    std::cout << "Engine " << stretcherEngineName(engine) << ", Rate " << rate << ": "
              << static_cast<double>(dataBytes / 4) / kRate << " s geschrieben nach " << outPath
              << (ambient ? " (Ambient-Mix)" : "") << "\n";
    return 0;
}
