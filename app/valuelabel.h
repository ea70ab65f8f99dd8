#pragma once

#include <QLabel>
#include <QRawFont>

namespace tilt {

// A plain-text label that draws the texts of a reading (hex digits, numbers, signs, separators)
// without laying them out at every paint. The glyphs and advances of each character and of each
// pair of characters (which carries the font's kerning) are taken once from the text layout of
// that pair, and a text is put together from them; the glyphs are then drawn as the label would
// draw them, so the pixels are the same. Any other text, and any label setting the shortcut
// does not follow, is drawn by QLabel itself.
class ValueLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    // Whether the label draws its current text itself (for tests).
    bool drawsItself() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    bool composeText(QList<quint32> &glyphs, QList<QPointF> &positions, QRawFont &rawFont) const;

    // The font's tables, looked up once per font (they live for the program's life).
    mutable void *m_commonTable = nullptr;
    mutable void *m_latinTable = nullptr;
};

} // namespace tilt
