#include "app/valuelabel.h"

#include <QGlyphRun>
#include <QHash>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>

#include <algorithm>
#include <memory>

namespace tilt {

namespace {

// The glyphs of a text as the label's own layout places them on one line, origin at the
// line's top left.
struct Placed {
    QList<quint32> glyphs;
    QList<QPointF> positions;
    QRawFont rawFont;
    bool oneFont = true;
};

Placed place(const QString &text, const QFont &font)
{
    QTextLayout layout(text, font);
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::ManualWrap);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(1e6);
    layout.endLayout();
    Placed p;
    const QList<QGlyphRun> runs = layout.glyphRuns();
    for (const QGlyphRun &run : runs) {
        if (p.glyphs.isEmpty())
            p.rawFont = run.rawFont();
        else if (!(run.rawFont() == p.rawFont))
            p.oneFont = false;
        p.glyphs += run.glyphIndexes();
        p.positions += run.positions();
    }
    return p;
}

bool isBlank(const QImage &mask)
{
    if (mask.isNull() || mask.size().isEmpty())
        return true;
    if (mask.depth() != 8)
        return false;
    for (int y = 0; y < mask.height(); ++y) {
        const uchar *line = mask.constScanLine(y);
        for (int x = 0; x < mask.width(); ++x) {
            if (line[x] != 0)
                return false;
        }
    }
    return true;
}

bool isLetter(QChar c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// What one font's layout does with the characters of printable ASCII and with pairs of them,
// learnt once per character and per pair and kept for the program's life. A pair carries the
// kerning between its two characters; every character's place follows from the pairs before
// it, which is how the text layout places them.
//
// Digits, spaces and signs belong to no script of their own: the layout shapes them as Latin
// text after a Latin letter ("AA C 2 A1"), and as common text when the text has no letter
// ("-1.250"), with other glyphs and advances. A table is for one of the two, and learns
// its pairs after a letter when it is the Latin one. A text with letters that does not start
// with one is not composed.
class PairTable {
public:
    PairTable(const QFont &font, bool latin)
        : m_font(font), m_context(latin ? QStringLiteral("A") : QString())
    {
        const Placed p = place(m_context, m_font);
        m_contextGlyphs = p.glyphs.size();
        if (p.oneFont && !p.glyphs.isEmpty())
            m_rawFont = p.rawFont;
    }

    bool compose(const QString &text, QList<quint32> &glyphs, QList<QPointF> &positions)
    {
        glyphs.clear();
        positions.clear();
        qreal pen = 0;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const Single *s = single(text.at(i));
            if (!s)
                return false;
            if (s->ink) {
                glyphs.append(s->glyph);
                positions.append(QPointF(pen, s->baseline));
            }
            if (i + 1 < text.size()) {
                const Pair *p = pair(text.at(i), text.at(i + 1));
                if (!p)
                    return false;
                pen += p->advance;
            }
        }
        return true;
    }

    const QRawFont &rawFont() const { return m_rawFont; }

private:
    struct Single {
        bool usable = false;
        bool ink = true; // a space's glyph draws nothing and is left out
        quint32 glyph = 0;
        qreal baseline = 0;
    };
    struct Pair {
        bool usable = false;
        qreal advance = 0; // from the first character's glyph to the second's
    };

    // The layout of the context and `text`, when it is the context's glyphs and one glyph per
    // character of `text`, all of one font.
    bool placeInContext(const QString &text, Placed &p) const
    {
        p = place(m_context + text, m_font);
        if (!p.oneFont || p.glyphs.size() != m_contextGlyphs + text.size())
            return false;
        if (m_rawFont.isValid() ? !(p.rawFont == m_rawFont) : true)
            return false;
        p.glyphs.remove(0, m_contextGlyphs);
        p.positions.remove(0, m_contextGlyphs);
        return true;
    }

    const Single *single(QChar c)
    {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return nullptr;
        auto it = m_singles.find(c.unicode());
        if (it == m_singles.end()) {
            Single s;
            if (m_rawFont.isValid() || m_context.isEmpty()) {
                Placed p;
                if (!m_rawFont.isValid()) {
                    // A common table learns its font from its first character.
                    const Placed first = place(QString(c), m_font);
                    if (first.oneFont && first.glyphs.size() == 1)
                        m_rawFont = first.rawFont;
                }
                if (placeInContext(QString(c), p)) {
                    s.usable = true;
                    s.glyph = p.glyphs.first();
                    s.baseline = p.positions.first().y();
                    if (c == u' ')
                        s.ink = !isBlank(m_rawFont.alphaMapForGlyph(s.glyph, QRawFont::PixelAntialiasing));
                }
            }
            it = m_singles.insert(c.unicode(), s);
        }
        return it->usable ? &*it : nullptr;
    }

    // A pair is used only when its layout is exactly its two characters' glyphs on one
    // baseline.
    const Pair *pair(QChar a, QChar b)
    {
        const quint32 key = (quint32(a.unicode()) << 16) | b.unicode();
        auto it = m_pairs.find(key);
        if (it == m_pairs.end()) {
            Pair pr;
            const Single *sa = single(a);
            const Single *sb = single(b);
            Placed p;
            if (sa && sb && placeInContext(QString(a) + b, p)) {
                pr.usable = p.glyphs.at(0) == sa->glyph && p.glyphs.at(1) == sb->glyph
                            && p.positions.at(0).y() == sa->baseline
                            && p.positions.at(1).y() == sb->baseline;
                pr.advance = p.positions.at(1).x() - p.positions.at(0).x();
            }
            it = m_pairs.insert(key, pr);
        }
        return it->usable ? &*it : nullptr;
    }

    QFont m_font;
    QString m_context;
    qsizetype m_contextGlyphs = 0;
    QRawFont m_rawFont;
    QHash<char16_t, Single> m_singles;
    QHash<quint32, Pair> m_pairs;
};

PairTable *tableFor(const QFont &font, bool latin)
{
    // Two tables per font the labels use (a handful), for the program's life.
    static QHash<QString, std::shared_ptr<PairTable>> tables;
    const QString key = font.key() + (latin ? u'L' : u'C');
    auto it = tables.find(key);
    if (it == tables.end())
        it = tables.insert(key, std::make_shared<PairTable>(font, latin));
    return it->get();
}

} // namespace

bool ValueLabel::composeText(QList<quint32> &glyphs, QList<QPointF> &positions, QRawFont &rawFont) const
{
    // The settings under which QLabel puts its text at the contents' top left on one line in
    // the foreground colour, as the composition does.
    if (text().isEmpty() || textFormat() != Qt::PlainText || wordWrap() || !isEnabled()
        || alignment() != (Qt::AlignLeft | Qt::AlignTop) || margin() != 0 || indent() > 0
        || frameWidth() != 0 || layoutDirection() != Qt::LeftToRight || buddy())
        return false;
    const QString t = text();
    const bool letters = std::any_of(t.begin(), t.end(), isLetter);
    if (letters && !isLetter(t.front()))
        return false;
    void *&cached = letters ? m_latinTable : m_commonTable;
    if (!cached)
        cached = tableFor(font(), letters);
    PairTable *table = static_cast<PairTable *>(cached);
    rawFont = table->rawFont();
    return table->compose(t, glyphs, positions);
}

void ValueLabel::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange) {
        m_commonTable = nullptr;
        m_latinTable = nullptr;
    }
    QLabel::changeEvent(event);
}

bool ValueLabel::drawsItself() const
{
    QList<quint32> glyphs;
    QList<QPointF> positions;
    QRawFont rawFont;
    return composeText(glyphs, positions, rawFont);
}

void ValueLabel::paintEvent(QPaintEvent *event)
{
    QList<quint32> glyphs;
    QList<QPointF> positions;
    QRawFont rawFont;
    if (!composeText(glyphs, positions, rawFont)) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    if (glyphs.isEmpty())
        return;
    QGlyphRun run;
    run.setRawFont(rawFont);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    painter.setPen(QPen(palette().brush(foregroundRole()), painter.pen().widthF()));
    painter.drawGlyphRun(QPointF(contentsRect().topLeft()), run);
}

} // namespace tilt
