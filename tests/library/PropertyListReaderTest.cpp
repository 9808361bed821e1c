/*
 * Tests PropertyListReader, a pull reader over a QIODevice. It steps through start elements, reads
 * element text decoded by XML rules, tells whether that text was pure ASCII, and on the first
 * malformed input stops with a German message that ends in the line number. firstText reads the
 * root's first child's text and then the rest of the document, so a fault after the text still
 * fails it. The cases cover text decoding, what may surround the root, declared and
 * byte-order-marked encodings, each refusal message, and a document far larger than the reader's
 * window.
 */
#include "library/PropertyListReader.h"

#include <QBuffer>
#include <QStringEncoder>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

// Reads the text of the first element inside the root element of `document`; the rest of the
// document is read too. Empty optional on an error, which then lands in `error`.
std::optional<QByteArray> firstText(
    const QByteArray& document, QString* error = nullptr, bool* ascii = nullptr)
{
    QBuffer buffer;
    buffer.setData(document);
    buffer.open(QIODevice::ReadOnly);
    PropertyListReader reader(buffer);
    QByteArray text;
    // The first readNextStartElement enters the root and the second its first child;
    // readElementText then takes that child's text up to its end tag.
    if (reader.readNextStartElement() && reader.readNextStartElement()
        && reader.readElementText()) {
        text = reader.text().toByteArray();
        if (ascii)
            *ascii = reader.textIsAscii();
    }
    // Reading to the end makes faults after the text, such as content after the root or an
    // unclosed element, fail the call.
    reader.readToEnd();
    if (reader.hasError()) {
        if (error)
            *error = reader.errorText();
        return std::nullopt;
    }
    // An empty text and a document whose root has no child both give an empty array, not nullopt.
    return text;
}

TEST(PropertyListReader, TextsAreDecodedAsXmlWantsThem)
{
    // CDATA is taken as written and ends at the first `]]>`: in `<![CDATA[<&amp;>]]]]>` that is
    // the last three characters, leaving `<&amp;>]]`. Comments, instructions and nested elements
    // add nothing. Line ends become LF unless written as a reference. ascii is expected false
    // exactly in the cases whose decoded text holds a non-ASCII byte.
    const struct {
        const char* name;
        QByteArray content; // of <string> inside <plist>
        QByteArray expected;
        bool ascii;
    } cases[] = {
        {"plain", "Milonga", "Milonga", true},
        {"empty", "", "", true},
        {"predefined entities", "a &amp; b &lt;&gt;&quot;&apos;", "a & b <>\"'", true},
        {"character references", "&#233;&#xE9;&#x1f600;&#65;", "éé😀A", false},
        {"raw UTF-8", "Orquesta Típica", "Orquesta Típica", false},
        {"CDATA", "x<![CDATA[<&amp;>]]]]>y", "x<&amp;>]]y", true},
        {"comment and instruction inside", "a<!-- b -->c<?pi d?>e", "ace", true},
        {"nested element passed over", "a<b>zz<c/></b>c", "ac", true},
        {"line ends", "x\r\ny\rz\n", "x\ny\nz\n", true},
        {"line ends in CDATA", "<![CDATA[x\r\ny\rz]]>", "x\ny\nz", true},
        {"carriage return by reference", "x&#13;&#xD;", "x\r\r", true},
        {"brackets that end nothing", "a]b]]c]", "a]b]]c]", true},
        {"byte-order mark inside a text", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        // Seeded with the opposite of the expected value, so a reader that never sets it fails the
        // check.
        bool ascii = !c.ascii;
        const auto text
            = firstText("<plist><string>" + c.content + "</string></plist>", &error, &ascii);
        ASSERT_TRUE(text) << error.toStdString();
        EXPECT_EQ(*text, c.expected);
        EXPECT_EQ(ascii, c.ascii);
    }
    // A self-closed element has empty text and still counts as a success.
    EXPECT_EQ(firstText("<plist><string/></plist>"), QByteArray(""));
}

TEST(PropertyListReader, WhatSurroundsTheDocumentIsPassedOver)
{
    // Each document wraps the same é in a different prolog or epilogue. In the internal subset,
    // `>` and `]` inside quoted values and comments must not end it, and the Latin-1 case gives é
    // as one byte yet expects it back as UTF-8.
    const struct {
        const char* name;
        QByteArray document;
    } cases[] = {
        {"declaration and document type",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD "
            "PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><string>é</string></plist>\n"},
        {"byte-order mark", "\xEF\xBB\xBF<plist><string>é</string></plist>"},
        {"internal subset with markup in quotes and comments",
            "<!DOCTYPE plist [<!ELEMENT plist ANY><!ATTLIST plist v CDATA \"a>]b\">"
            "<!-- ] > -->]><plist><string>é</string></plist>"},
        {"comments and instructions around the root",
            "<!-- a --><?pi b?>\n<plist  v = 'x' w=\"&amp;\" ><string >é</string ></plist >"
            "<!-- c -->\n<?pi d?>\n"},
        {"declared Latin-1",
            "<?xml version='1.0' encoding='ISO-8859-1'?><plist><string>\xE9"
            "</string></plist>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(firstText(c.document, &error), QByteArray("é")) << error.toStdString();
    }
    // The document type may define other entities outside the file: they stand for nothing.
    EXPECT_EQ(firstText("<!DOCTYPE plist SYSTEM \"x.dtd\"><plist><string>a&nbsp;b&amp;"
                        "</string></plist>"),
        QByteArray("ab&"));
    // The declaration says UTF-16 in all three, yet the UTF-32 document reads too, so the
    // byte-order mark decides the encoding; the text always comes back as UTF-8.
    for (const auto encoding :
        {QStringConverter::Utf16LE, QStringConverter::Utf16BE, QStringConverter::Utf32LE}) {
        QStringEncoder encoder(encoding, QStringConverter::Flag::WriteBom);
        const QByteArray document
            = encoder(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist>"
                                     "<string>é😀</string></plist>"));
        QString error;
        EXPECT_EQ(firstText(document, &error), QByteArray("é😀")) << error.toStdString();
    }
}

// Builds a self-closed `<plist>` with `count` distinct attributes named a0, a1 and so on; 70 of
// them is refused below.
QByteArray manyAttributes(int count)
{
    QByteArray tag = "<plist";
    for (int i = 0; i < count; ++i)
        tag += " a" + QByteArray::number(i) + "='1'";
    return tag + "/>";
}

// Every malformed document is refused with a German reason and the line where it was found.
TEST(PropertyListReader, MalformedDocumentsAreRefusedWithAReason)
{
    const struct {
        QByteArray document;
        const char* expected;
    } cases[] = {
        {"", "unerwartetes Dateiende (Zeile 1)"},
        {"  \n ", "unerwartetes Dateiende (Zeile 2)"},
        {"<plist><dict>\n<key>a</key>", "unerwartetes Dateiende (Zeile 2)"},
        {"<plist><string>a", "unerwartetes Dateiende (Zeile 1)"},
        {"<plist><!-- a", "unerwartetes Dateiende (Zeile 1)"},
        {"Titel;Interpret\n", "Starttag erwartet (Zeile 1)"},
        {"<plist/><plist/>", "Inhalt nach dem Ende des Dokuments (Zeile 1)"},
        {"<plist/>\nx", "Inhalt nach dem Ende des Dokuments (Zeile 2)"},
        {"<plist>\n<string>\n</dict>", "Endtag </dict> passt nicht zu <string> (Zeile 3)"},
        {"<plist><1a/></plist>", "ungültiger Name (Zeile 1)"},
        {"<plist><string>&foo;</string></plist>", "unbekannte Entität „&foo;“ (Zeile 1)"},
        {"<plist><string>a & b</string></plist>", "„&“ ohne gültigen Verweis (Zeile 1)"},
        {"<plist><string>&amp</string></plist>", "„&“ ohne gültigen Verweis (Zeile 1)"},
        {"<plist><string>&#0;</string></plist>", "ungültiger Zeichenverweis (Zeile 1)"},
        {"<plist><string>&#xD800;</string></plist>", "ungültiger Zeichenverweis (Zeile 1)"},
        {"<plist><string>&#x110000;</string></plist>", "ungültiger Zeichenverweis (Zeile 1)"},
        {"<plist><string>&#xFFFE;</string></plist>", "ungültiger Zeichenverweis (Zeile 1)"},
        {"<plist><string>&#;</string></plist>", "ungültiger Zeichenverweis (Zeile 1)"},
        {"<plist><string>&#x41</string></plist>", "ungültiger Zeichenverweis (Zeile 1)"},
        {"<plist><string>\x01</string></plist>", "unzulässiges Zeichen (Zeile 1)"},
        {QByteArray("<plist><string>\0</string></plist>", 33), "unzulässiges Zeichen (Zeile 1)"},
        {"<plist><string>\xEF\xBF\xBF</string></plist>", "unzulässiges Zeichen (Zeile 1)"},
        {"<plist><!-- \x02 --></plist>", "unzulässiges Zeichen (Zeile 1)"},
        {"<plist><string>\xFF</string></plist>", "ungültige UTF-8-Kodierung (Zeile 1)"},
        {"<plist><string>\xC0\xAF</string></plist>", "ungültige UTF-8-Kodierung (Zeile 1)"},
        {"<plist><string>\xED\xA0\x80</string></plist>", "ungültige UTF-8-Kodierung (Zeile 1)"},
        {"<plist><string>\xC3</string></plist>", "ungültige UTF-8-Kodierung (Zeile 1)"},
        {"<plist><string>a]]>b</string></plist>", "„]]>“ ist im Text nicht erlaubt (Zeile 1)"},
        {"<plist a='1' a='2'/>", "Attribut „a“ doppelt (Zeile 1)"},
        {"<plist a='<'/>", "„<“ in einem Attributwert (Zeile 1)"},
        {"<plist a=1/>", "Attributwert in Anführungszeichen erwartet (Zeile 1)"},
        {"<plist a='1'b='2'/>", "Leerraum vor einem Attribut erwartet (Zeile 1)"},
        {"<plist><!-- a -- b --></plist>", "„--“ im Kommentar (Zeile 1)"},
        {"<plist><!ELEMENT a></plist>", "ungültige Auszeichnung nach „<!“ (Zeile 1)"},
        {"<plist><!DOCTYPE a></plist>",
            "Dokumenttypdeklaration innerhalb eines Elements (Zeile 1)"},
        {"<plist><![CDATA[a</plist>", "unerwartetes Dateiende (Zeile 1)"},
        {"<![CDATA[a]]><plist/>", "Starttag erwartet (Zeile 1)"},
        {" <?xml version='1.0'?><plist/>", "XML-Deklaration nicht am Anfang der Datei (Zeile 1)"},
        {"<?xml version='2.0'?><plist/>", "nicht unterstützte XML-Version (Zeile 1)"},
        {"<?xml encoding='UTF-8'?><plist/>", "fehlerhafte XML-Deklaration (Zeile 1)"},
        {"<?xml version='1.0' encoding='x-keine'?><plist/>",
            "Zeichenkodierung „x-keine“ wird nicht unterstützt (Zeile 1)"},
        {QByteArray("<plist>").repeated(1100), "zu tief verschachtelt (Zeile 1)"},
        {manyAttributes(70), "zu viele Attribute (Zeile 1)"},
    };
    for (const auto& c : cases) {
        // Only the first 80 bytes are traced, so the 1100-fold nested document stays short in
        // failure output.
        SCOPED_TRACE(c.document.left(80).toStdString());
        QString error;
        EXPECT_FALSE(firstText(c.document, &error));
        EXPECT_EQ(error, QString::fromUtf8(c.expected));
    }
}

// The file passes through a window of about a megabyte: texts, tags and references that
// straddle its refills come out whole, and lines are still counted right far into the file.
TEST(PropertyListReader, LargeDocumentsReadAcrossRefills)
{
    QByteArray document = "<plist><array>\n";
    for (int i = 0; i < 120'000; ++i)
        document += "<string>a &amp; b &#xE9; \xC3\xA9 <![CDATA[c]]></string>\n";
    const QByteArray longText = QByteArray("xyz\xC3\xA9").repeated(900'000);
    document += "<string>" + longText + "</string>\n<string>&bad;</string></array></plist>";

    QBuffer buffer(&document);
    buffer.open(QIODevice::ReadOnly);
    PropertyListReader reader(buffer);
    ASSERT_TRUE(reader.readNextStartElement());
    ASSERT_TRUE(reader.readNextStartElement());
    for (int i = 0; i < 120'000; ++i) {
        ASSERT_TRUE(reader.readNextStartElement()) << i;
        ASSERT_EQ(reader.name(), "string");
        ASSERT_TRUE(reader.readElementText());
        ASSERT_EQ(reader.text(), "a & b é é c") << i;
    }
    ASSERT_TRUE(reader.readNextStartElement());
    ASSERT_TRUE(reader.readElementText());
    EXPECT_EQ(reader.text(), longText);
    ASSERT_TRUE(reader.readNextStartElement());
    // The unknown entity makes readElementText fail, and errorText then carries the message with
    // its line.
    EXPECT_FALSE(reader.readElementText());
    EXPECT_EQ(reader.errorText(), QStringLiteral("unbekannte Entität „&bad;“ (Zeile 120003)"));
}

} // namespace
