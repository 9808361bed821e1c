/*
 * Holds the working copy of a smart playlist's name and rules, apart from the library until save.
 * Each Switch covers one or two Fields; whether a switch is on is derived at construction from
 * whether any of its fields has a value, and after that setSwitch empties a switch's fields when
 * turned off and gives empty ones their fallback when turned on. The fields live in the rules as
 * optional doubles or optional 64-bit integers, reached through realField and integerField. Tags
 * are kept as typed text and parsed into the rules only by save, which creates a playlist or
 * updates the existing one.
 */
#include "ui/library/SmartPlaylistEditorState.h"

#include "library/LibraryCoordinator.h"
#include "ui/shell/ViewSupport.h"

#include <QChar>
#include <algorithm>
#include <cmath>
#include <exception>

namespace velvora {

namespace {

// Spaces, tabs and the other space characters; line breaks are not blanks.
bool isBlank(QChar c) noexcept
{
    // Tab plus the Unicode space separators; line feeds and carriage returns are not in that
    // category, so they are kept.
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimmedOfBlanks(const QString& text)
{
    // Moves both ends inward past blanks: " a b\t" becomes "a b", and a text of blanks alone
    // becomes empty.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

std::size_t indexOf(SmartPlaylistEditorState::Switch which) noexcept
{
    // The Switch's underlying value indexes switches_ directly.
    return static_cast<std::size_t>(which);
}

} // namespace

const QString SmartPlaylistEditorState::newName = QStringLiteral("Neue intelligente Playlist");
const QString SmartPlaylistEditorState::saveFailedMessage
    = QStringLiteral("Die intelligente Playlist konnte nicht gesichert werden.");

SmartPlaylistEditorState::FieldSpec SmartPlaylistEditorState::spec(Field field) noexcept
{
    // Gives each field its stepper range and the fallback a switched-on empty field starts at.
    switch (field) {
    case Field::bpmMin:
        return {80, 30, 260};
    case Field::bpmMax:
        return {140, 30, 260};
    case Field::energyMin:
        return {1, 1, 5};
    case Field::energyMax:
        return {5, 1, 5};
    case Field::yearMin:
        return {1990, 1900, 2100};
    case Field::yearMax:
        return {2026, 1900, 2100};
    case Field::notPlayedDays:
        return {30, 1, 365};
    case Field::limit:
        return {50, 1, 500};
    }
    // Reached only for a value outside the listed fields.
    return {0, 0, 0};
}

QList<SmartPlaylistEditorState::Field> SmartPlaylistEditorState::fieldsOf(Switch which)
{
    switch (which) {
    case Switch::bpmMin:
        return {Field::bpmMin};
    case Switch::bpmMax:
        return {Field::bpmMax};
    case Switch::energy:
        return {Field::energyMin, Field::energyMax};
    case Switch::year:
        return {Field::yearMin, Field::yearMax};
    case Switch::notPlayed:
        return {Field::notPlayedDays};
    case Switch::limit:
        return {Field::limit};
    }
    return {};
}

SmartPlaylistEditorState::SmartPlaylistEditorState(std::optional<SmartPlaylist> existing)
    : existing_(std::move(existing))
{
    if (existing_) {
        rules_ = existing_->rules;
        name_ = existing_->name;
    } else {
        name_ = newName;
    }
    // A switch starts on when any of its fields has a value; energy is on with only a maximum set.
    for (const Switch which : allSwitches) {
        bool on = false;
        for (const Field field : fieldsOf(which))
            on = on || value(field).has_value();
        switches_[indexOf(which)] = on;
    }
    // Tags are joined with ", " for the field; parseTags splits them back on the commas when
    // saving.
    tagsText_ = rules_.tags.join(QStringLiteral(", "));
}

bool SmartPlaylistEditorState::isOn(Switch which) const noexcept
{
    return switches_[indexOf(which)];
}

void SmartPlaylistEditorState::setSwitch(Switch which, bool on)
{
    switches_[indexOf(which)] = on;
    for (const Field field : fieldsOf(which)) {
        // Turning a switch off empties its fields, so the rules no longer hold a limit for it.
        if (!on) {
            if (std::optional<double>* real = realField(field))
                real->reset();
            else
                integerField(field)->reset();
        } else if (!value(field)) {
            setValue(field, spec(field).fallback);
        }
    }
}

std::optional<double>* SmartPlaylistEditorState::realField(Field field)
{
    switch (field) {
    case Field::bpmMin:
        return &rules_.bpmMin;
    case Field::bpmMax:
        return &rules_.bpmMax;
    default:
        return nullptr;
    }
}

std::optional<std::int64_t>* SmartPlaylistEditorState::integerField(Field field)
{
    switch (field) {
    case Field::energyMin:
        return &rules_.energyMin;
    case Field::energyMax:
        return &rules_.energyMax;
    case Field::yearMin:
        return &rules_.yearMin;
    case Field::yearMax:
        return &rules_.yearMax;
    case Field::notPlayedDays:
        return &rules_.notPlayedDays;
    case Field::limit:
        return &rules_.limit;
    default:
        return nullptr;
    }
}

std::optional<double> SmartPlaylistEditorState::value(Field field) const
{
    // Casting away const lets the lookups be reused; value only reads through the pointers.
    auto* self = const_cast<SmartPlaylistEditorState*>(this);
    if (const std::optional<double>* real = self->realField(field))
        return *real;
    const std::optional<std::int64_t>* whole = self->integerField(field);
    // An empty integer field reads as no value.
    if (!whole || !*whole)
        return std::nullopt;
    return static_cast<double>(**whole);
}

void SmartPlaylistEditorState::setValue(Field field, double value)
{
    if (std::optional<double>* real = realField(field)) {
        *real = value;
        return;
    }
    // Steps stay inside the steppers' ranges; anything else is kept from overflowing.
    constexpr double limit = 9.0e18;
    // Truncates toward zero, so 3.7 becomes 3 and −2.9 becomes −2; NaN and infinities become 0,
    // and the clamp to ±9e18 stays inside the 64-bit range.
    const double whole = std::isfinite(value) ? std::clamp(std::trunc(value), -limit, limit) : 0;
    *integerField(field) = static_cast<std::int64_t>(whole);
}

QStringList SmartPlaylistEditorState::parseTags(const QString& text)
{
    QStringList tags;
    // Empty pieces are skipped, and pieces of blanks alone are dropped after trimming, so " a, ,b
    // ,," gives "a" and "b"; repeated tags are kept.
    for (const QString& piece : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString tag = trimmedOfBlanks(piece);
        if (!tag.isEmpty())
            tags.append(tag);
    }
    return tags;
}

bool SmartPlaylistEditorState::canSave() const
{
    // The name counts as blank only when it holds nothing but tabs and space separators.
    return !trimmedOfBlanks(name_).isEmpty();
}

SmartPlaylistEditorState::SaveOutcome SmartPlaylistEditorState::save(LibraryCoordinator& library)
{
    const QString trimmed = name_.trimmed();
    if (trimmed.isEmpty())
        return SaveOutcome::blankName;
    // Typed tags reach the rules only here, both for new playlists and for updates.
    rules_.tags = parseTags(tagsText_);

    if (!existing_) {
        // Both a refused create and a thrown exception are logged under the same action name and
        // reported as failed.
        try {
            if (library.createSmartPlaylist(trimmed, rules_))
                return SaveOutcome::saved;
            logViewFailure(QStringLiteral("Intelligente Playlist anlegen"),
                QStringLiteral("die Mediathek hat sie nicht angelegt"));
        } catch (const std::exception& error) {
            logViewFailure(
                QStringLiteral("Intelligente Playlist anlegen"), QString::fromUtf8(error.what()));
        } catch (...) {
            logViewFailure(QStringLiteral("Intelligente Playlist anlegen"),
                QStringLiteral("unbekannter Fehler"));
        }
        return SaveOutcome::failed;
    }

    // A copy of the existing playlist keeps its other fields; only the name and the rules are
    // replaced.
    SmartPlaylist changed = *existing_;
    changed.name = trimmed;
    changed.rules = rules_;
    return library.updateSmartPlaylist(changed) ? SaveOutcome::saved : SaveOutcome::failed;
}

} // namespace velvora
