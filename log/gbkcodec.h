#pragma once

#include <QByteArray>
#include <QString>

namespace tilt {

// The platform's own GBK converter, for toGbk() and fromGbk(): ICU through Qt where Qt has it,
// Windows' code page 936 there. Both give the same bytes for text that GBK holds.

// Encodes the whole text into `out`; false, with `out` unspecified, when some character of it
// is not in GBK.
bool encodeGbk(QStringView text, QByteArray &out);
QString decodeGbk(const QByteArray &bytes);

} // namespace tilt
