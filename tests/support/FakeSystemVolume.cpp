/*
 * Counts reads and answers each at once, and keeps every written percentage in call order.
 */
#include "support/FakeSystemVolume.h"

namespace velvora::test {

void FakeSystemVolume::read(ReadDone done)
{
    ++readCount_;
    // A null callback still counts as a read but gets no answer.
    if (done)
        done(reading_);
}

void FakeSystemVolume::write(int percent)
{
    written_.push_back(percent);
}

} // namespace velvora::test
