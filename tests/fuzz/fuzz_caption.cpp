// The caption file's bytes, whatever a file may hold: the caption never carries a line end or
// another control character, and a file an editor wrote in UTF-8 keeps its text.
#include "fuzzcheck.h"

#include "app/captionfile.h"

#include <QByteArray>
#include <QString>

#include <cstring>

using namespace tilt;

namespace {

void checkShowable(const QString &caption)
{
    for (const QChar c : caption)
        FUZZ_CHECK(c.category() != QChar::Other_Control);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString caption = captionFromBytes(bytes);
    checkShowable(caption);

    // Printable ASCII is the same text in both encodings and passes unchanged.
    bool printable = true;
    for (std::size_t i = 0; i < size && printable; ++i)
        printable = data[i] >= 0x20 && data[i] < 0x7F;
    if (printable)
        FUZZ_CHECK(caption == QString::fromLatin1(bytes));

    // The input read as UTF-16 and written as UTF-8, as an editor would: the caption is that
    // text without a leading byte order mark and without its control characters.
    QString text(qsizetype(size / 2), Qt::Uninitialized);
    std::memcpy(text.data(), data, size / 2 * 2);
    const QByteArray utf8 = text.toUtf8();
    QString expected = QString::fromUtf8(utf8);
    if (expected.startsWith(QChar(0xFEFF)))
        expected.remove(0, 1);
    QString shown;
    for (const QChar c : expected)
        if (c.category() != QChar::Other_Control)
            shown += c;
    const QString fromEditor = captionFromBytes(utf8);
    checkShowable(fromEditor);
    FUZZ_CHECK(fromEditor == shown);
    // The same text as the start of a longer file, cut anywhere: what is read up to the cut is
    // the text's own start, never a character made of a cut one.
    const qsizetype cut = utf8.size() * 2 / 3;
    const QString start = captionFromBytes(utf8.first(cut), true);
    checkShowable(start);
    FUZZ_CHECK(start.isEmpty() || shown.startsWith(start));
    return 0;
}
