/*
 * Records each source in call order and hands back the outcome last set, whatever the source.
 */
#include "support/FakeScriptRunner.h"

namespace velvora::test {

ScriptRunner::Outcome FakeScriptRunner::run(const QString& source)
{
    sources_.append(source);
    return outcome_;
}

} // namespace velvora::test
