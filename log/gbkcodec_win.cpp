#include "log/gbkcodec.h"

#include <windows.h>

namespace tilt {

namespace {

// GBK is Windows' code page 936 whatever the system's own code page is.
constexpr UINT kGbkCodePage = 936;

} // namespace

bool encodeGbk(QStringView text, QByteArray &out)
{
    out.clear();
    if (text.isEmpty())
        return true;
    const auto *wide = reinterpret_cast<LPCWCH>(text.utf16());
    const int wideSize = int(text.size());
    // No best fit: a character that GBK lacks is reported, never swapped for a look-alike.
    const int size = WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide, wideSize, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return false;
    out.resize(size);
    BOOL usedDefault = FALSE;
    const int written = WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide, wideSize, out.data(), size,
                                            nullptr, &usedDefault);
    return written == size && !usedDefault;
}

QString decodeGbk(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return {};
    const int size = MultiByteToWideChar(kGbkCodePage, 0, bytes.constData(), int(bytes.size()), nullptr, 0);
    if (size <= 0)
        return {};
    QString text(size, Qt::Uninitialized);
    const int written = MultiByteToWideChar(kGbkCodePage, 0, bytes.constData(), int(bytes.size()),
                                            reinterpret_cast<LPWSTR>(text.data()), size);
    text.resize(qMax(written, 0));
    return text;
}

} // namespace tilt
