/*
 * Loads the next stems into whichever player is standby now. On request it then turns that player
 * into an ambient bed: the beat is silenced, the other stem is set to the profile's ambient
 * volume, and the ambient chain is applied from its start.
 */
#include "playback/DualPlayerHost.h"

namespace velvora {

namespace {

void turnIntoBed(StemPlayer& player, const CrossfadeProfile& profile)
{
    player.setBeatLevel(0.0f);
    player.setStemVolume(StemPlayer::Stem::other, profile.ambientVolumePct);
    player.ambientEffects().apply(profile, 0.0);
}

} // namespace

DualPlayerHost::DualPlayerHost(
    AudioGraph& graph, Scheduler& scheduler, ParameterAutomation& automation)
    : playerA(graph, AudioGraph::VoiceId::stemA, scheduler, automation)
    , playerB(graph, AudioGraph::VoiceId::stemB, scheduler, automation)
{
}

void DualPlayerHost::loadIntoStandby(
    const Stems& stems, bool asAmbientBed, const CrossfadeProfile& profile)
{
    StemPlayer& player = standby();
    // turnIntoBed runs only after a load that did not throw, so a failed load leaves the standby
    // player's levels and chain as they were.
    player.load(stems);
    if (asAmbientBed)
        turnIntoBed(player, profile);
}

void DualPlayerHost::loadIntoStandby(
    StemPlayer::OpenedStems opened, bool asAmbientBed, const CrossfadeProfile& profile)
{
    StemPlayer& player = standby();
    player.load(std::move(opened));
    if (asAmbientBed)
        turnIntoBed(player, profile);
}

} // namespace velvora
