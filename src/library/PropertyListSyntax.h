#pragma once

#include <QString>
#include <array>
#include <cstdint>

// What both files of PropertyListReader share: the classes of bytes in XML's grammar, and the
// messages of errors that both report. Only those two files include it; each gets its own copy of
// the table, which the scanning loops then address directly instead of through the global offset
// table that a shared one needs in a static library built position-independent.
namespace velvora::PropertyListSyntax {
namespace {

enum : std::uint8_t {
    plainText = 1, // a byte that stands for itself in character data
    nameStart = 2,
    nameChar = 4,
    whiteSpace = 8,
};

constexpr std::array<std::uint8_t, 256> classes = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0x20; c < 0x80; ++c)
        table[c] = plainText;
    table['\t'] = plainText | whiteSpace;
    table['\n'] = plainText | whiteSpace;
    table['\r'] = whiteSpace;
    table[' '] |= whiteSpace;
    for (const char c : {'<', '&', ']'})
        table[static_cast<unsigned char>(c)] = 0;
    for (int c = 'a'; c <= 'z'; ++c) {
        table[c] |= nameStart | nameChar;
        table[c - 'a' + 'A'] |= nameStart | nameChar;
    }
    for (int c = '0'; c <= '9'; ++c)
        table[c] |= nameChar;
    for (const char c : {'_', ':'})
        table[static_cast<unsigned char>(c)] |= nameStart | nameChar;
    for (const char c : {'-', '.'})
        table[static_cast<unsigned char>(c)] |= nameChar;
    for (int c = 0x80; c < 0x100; ++c)
        table[c] = nameStart | nameChar;
    return table;
}();

inline bool is(char c, std::uint8_t kind)
{
    return (classes[static_cast<unsigned char>(c)] & kind) != 0;
}

inline QString premature()
{
    return QStringLiteral("unerwartetes Dateiende");
}

inline QString badEncoding()
{
    return QStringLiteral("ungültige UTF-8-Kodierung");
}

inline QString badChar()
{
    return QStringLiteral("unzulässiges Zeichen");
}

} // namespace
} // namespace velvora::PropertyListSyntax
