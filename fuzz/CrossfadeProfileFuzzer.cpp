// The crossfade-profile JSON on arbitrary bytes, and the same bytes as the stored transition
// order text.

#include "FuzzEnvironment.h"
#include "core/CrossfadeProfile.h"

#include <QJsonDocument>

using velvora::CrossfadeProfile;
using velvora::TransitionKind;

namespace {

// An order counts as complete when it holds ambient, volume and overlap but not sequential; the
// fuzzer expects every text to parse to such an order, even empty or meaningless text.
bool isComplete(const QList<TransitionKind>& order)
{
    return order.contains(TransitionKind::ambient) && order.contains(TransitionKind::volume)
        && order.contains(TransitionKind::overlap) && !order.contains(TransitionKind::sequential);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velvora::fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input = velvora::fuzz::bytes(data, size);

    // The raw bytes are decoded as UTF-8, so invalid sequences reach the parser as replacement
    // characters instead of being refused.
    const QList<TransitionKind> order = velvora::parseTransitionOrder(QString::fromUtf8(input));
    if (!isComplete(order))
        velvora::fuzz::fail("a stored transition order read back incomplete");
    // The written order must parse back to the same list, position by position, because QList
    // equality compares the elements in order.
    if (velvora::parseTransitionOrder(velvora::transitionOrderText(order)) != order)
        velvora::fuzz::fail("a transition order does not read back the same once written");

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(input, &error);
    // Only a JSON object reaches the profile reader; a parse error, an array or a scalar ends the
    // run without a finding.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return 0;
    const std::optional<CrossfadeProfile> profile = CrossfadeProfile::fromJson(document.object());
    if (!profile)
        return 0;
    (void)profile->playbackMode();
    (void)profile->firstEnabledTransition();
    // The comparison is between two optionals, so a written profile that the reader refuses
    // (nullopt) also counts as a difference.
    if (CrossfadeProfile::fromJson(profile->toJson()) != profile)
        velvora::fuzz::fail("a profile read from JSON does not read back the same once written");
    return 0;
}
