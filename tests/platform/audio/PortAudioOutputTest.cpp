// The real sound device, as far as this machine has one.
#include "platform/audio/PortAudioOutput.h"

#include "platform/audio/AudioGraph.h"

#include <QTemporaryFile>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace velvora;

namespace {

// What the process writes to standard error while it lives.
class StandardErrorCapture final {
public:
    // Flushes stderr first so text already buffered goes to the old stream, keeps a duplicate of
    // descriptor 2 for restoring, then points descriptor 2 at the temporary file, so output from
    // libraries writing straight to the descriptor is caught too.
    StandardErrorCapture()
    {
        file_.open();
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(file_.handle(), STDERR_FILENO);
    }
    ~StandardErrorCapture() { restore(); }

    std::string text()
    {
        // Restores first, so the file holds only what was written while capturing, then reads it
        // from the start.
        restore();
        file_.seek(0);
        return file_.readAll().toStdString();
    }

private:
    // Setting saved_ to -1 makes a second call do nothing; text() and the destructor both call it.
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }

    QTemporaryFile file_;
    int saved_ = -1;
};

TEST(PortAudioOutputTest, ProbingStaysOffStandardErrorAndAFailureSaysWhy)
{
    AudioGraph graph(AudioGraph::Config{48000, 512, StretcherEngine::shortWindow, false});
    PortAudioOutput output(graph);
    StandardErrorCapture capture;
    const bool started = output.start();
    output.stop();
    const std::string written = capture.text();
    for (const char* chatter : {"ALSA lib", "jack server", "Cannot connect to server"})
        EXPECT_EQ(written.find(chatter), std::string::npos) << written;
    // Either outcome passes, as long as lastError agrees with it.
    if (started) {
        EXPECT_TRUE(output.lastError().empty()) << output.lastError();
    } else {
        EXPECT_FALSE(output.lastError().empty());
    }
}

} // namespace
