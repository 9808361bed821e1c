// velvora-render IN OUT.wav --rate 1.1 [--engine finer|short|faster]
//
// Plays IN through the same graph, voice and stretcher as the program, offline and as fast as the
// machine allows, and writes what would have been heard as 16-bit stereo WAV.
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/OfflineOutput.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace velvora;

namespace {

constexpr int kRate = 48000;

int usage()
{
    std::cerr
        << "Aufruf: velvora-render EINGABE AUSGABE.wav --rate 1.1 [--engine finer|short|faster]\n";
    return 2;
}

void putLittleEndian(std::ofstream& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

void writeHeader(std::ofstream& out, uint32_t dataBytes)
{
    out.seekp(0);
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

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> positional;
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
        } else if (argument.starts_with("--")) {
            return usage();
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() != 2)
        return usage();

    std::unique_ptr<AudioDecoder> decoder;
    try {
        decoder = std::make_unique<AudioDecoder>(positional[0], kRate);
    } catch (const DecodeError& error) {
        std::cerr << "Datei kann nicht gelesen werden: " << positional[0] << " ("
                  << (error.kind() == DecodeError::Kind::protectedContent ? "geschützt"
                                                                          : error.what())
                  << ")\n";
        return 1;
    }
    std::ofstream out(positional[1], std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "Ausgabedatei kann nicht geschrieben werden: " << positional[1] << "\n";
        return 1;
    }
    writeHeader(out, 0);

    AudioGraph graph(AudioGraph::Config{kRate, 512, engine, false});
    OfflineOutput output(graph);
    DecodeCache source(std::move(decoder), nullptr);
    const auto voice = AudioGraph::VoiceId::single;
    graph.setRate(voice, static_cast<float>(rate));
    graph.schedule(
        voice, &source, 1, 0, source.lengthFrames() > 0 ? source.lengthFrames() : INT64_MAX / 4);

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
        out.write(
            reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(frames) * 4);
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
    out.close();
    if (!out) {
        std::cerr << "Schreiben fehlgeschlagen: " << positional[1] << "\n";
        return 1;
    }
    std::cout << "Engine " << stretcherEngineName(engine) << ", Rate " << rate << ": "
              << static_cast<double>(dataBytes / 4) / kRate << " s geschrieben nach "
              << positional[1] << "\n";
    return 0;
}
