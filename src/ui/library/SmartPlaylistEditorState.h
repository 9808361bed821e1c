#pragma once

#include "core/DanceStyle.h"
#include "core/Mood.h"
#include "core/SmartPlaylist.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>

namespace velvora {

class LibraryCoordinator;

// What the smart-playlist editor holds while it is open: the name, a working copy of the rules,
// the six rule switches and the tag text. Nothing reaches the library until save(); opening
// writes no rule, so a stored value (a fractional BPM, a year outside the steppers' range, an
// upper energy bound without a lower one) is saved back exactly as it was unless the user
// changes it.
class SmartPlaylistEditorState final {
public:
    // The six switches, each standing for one or two optional fields of the rules.
    enum class Switch { bpmMin, bpmMax, energy, year, notPlayed, limit };
    // The optional fields that the steppers edit.
    enum class Field {
        bpmMin,
        bpmMax,
        energyMin,
        energyMax,
        yearMin,
        yearMax,
        notPlayedDays,
        limit
    };

    struct FieldSpec {
        double fallback; // set when the switch goes on, shown while the field holds no value
        double minimum;
        double maximum;
    };

    static constexpr std::array<Field, 8> allFields{Field::bpmMin, Field::bpmMax, Field::energyMin,
        Field::energyMax, Field::yearMin, Field::yearMax, Field::notPlayedDays, Field::limit};
    static constexpr std::array<Switch, 6> allSwitches{Switch::bpmMin, Switch::bpmMax,
        Switch::energy, Switch::year, Switch::notPlayed, Switch::limit};

    [[nodiscard]] static FieldSpec spec(Field field) noexcept;
    // The fields a switch stands for (one or two).
    [[nodiscard]] static QList<Field> fieldsOf(Switch which);

    enum class SaveOutcome {
        saved,
        blankName, // nothing saved; the sheet stays open
        failed, // the library refused it; the sheet stays open and shows why
    };

    static const QString newName; // "Neue intelligente Playlist"
    static const QString saveFailedMessage;

    explicit SmartPlaylistEditorState(std::optional<SmartPlaylist> existing = std::nullopt);

    [[nodiscard]] const std::optional<SmartPlaylist>& existing() const noexcept
    {
        return existing_;
    }
    [[nodiscard]] bool isNew() const noexcept { return !existing_; }

    [[nodiscard]] const QString& name() const noexcept { return name_; }
    void setName(const QString& name) { name_ = name; }
    [[nodiscard]] const QString& tagsText() const noexcept { return tagsText_; }
    void setTagsText(const QString& text) { tagsText_ = text; }

    [[nodiscard]] const SmartRules& rules() const noexcept { return rules_; }
    void setMatchAll(bool matchAll) { rules_.matchAll = matchAll; }
    void setOnlyWithStems(bool on) { rules_.onlyWithStems = on; }

    [[nodiscard]] bool isOn(Switch which) const noexcept;
    // The switch's reaction: on gives each of its empty fields the fallback and keeps the others;
    // off empties its fields. A value switched off is not remembered.
    void setSwitch(Switch which, bool on);

    [[nodiscard]] std::optional<double> value(Field field) const;
    // A step of the user; integer fields take the value cut to a whole number.
    void setValue(Field field, double value);

    // Removes the first occurrence of the value, or appends it, so that the list keeps the
    // order in which the values were chosen.
    template <typename T> static void toggle(const T& value, QList<T>& list)
    {
        const qsizetype at = list.indexOf(value);
        if (at >= 0)
            list.removeAt(at);
        else
            list.append(value);
    }
    void toggle(DanceStyle style) { toggle(style, rules_.danceStyles); }
    void toggle(Mood mood) { toggle(mood, rules_.moods); }

    // The tag list a tag text stands for: split at commas, each piece trimmed of blanks (not of
    // line breaks), empty pieces dropped; case and repetitions as typed.
    [[nodiscard]] static QStringList parseTags(const QString& text);
    // Whether the save button is enabled: the name holds something besides blanks (a line
    // break counts as something here).
    [[nodiscard]] bool canSave() const;

    // Creates the smart playlist, or writes the changed existing one (same id and creation
    // time) and reloads the library's smart playlists. The tag text enters the rules here.
    SaveOutcome save(LibraryCoordinator& library);

private:
    [[nodiscard]] std::optional<double>* realField(Field field);
    [[nodiscard]] std::optional<std::int64_t>* integerField(Field field);

    std::optional<SmartPlaylist> existing_;
    QString name_;
    SmartRules rules_;
    std::array<bool, 6> switches_{};
    QString tagsText_;
};

} // namespace velvora
