// Under Wine: a file held open for reading as the trend window holds a file it follows, while
// its writer renames it (the console's archive at "结束") and deletes it; beside it, the same
// with a plain QFile, which Windows does not let go. Exit status 0 when the first holds and
// the second does not (so that the test shows the difference, not only the outcome).
#include "replay/sharedread.h"

#include <QFile>

#include <cstdio>
#include <windows.h>

namespace {

bool write(const QString &name, const QByteArray &bytes)
{
    QFile w(name);
    return w.open(QIODevice::WriteOnly) && w.write(bytes) == bytes.size();
}

} // namespace

int main()
{
    if (!write(QStringLiteral("held.txt"), "1     X\r\n2     X\r\n") || !write(QStringLiteral("plain.txt"), "x"))
        return 2;
    QFile held(QStringLiteral("held.txt"));
    if (!tilt::openSharedForReading(held)) {
        std::puts("the shared open failed");
        return 1;
    }
    const QByteArray before = held.read(9);
    const bool renamed = MoveFileW(L"held.txt", L"kept.txt");
    const QByteArray after = held.readAll(); // still readable once renamed
    const bool deleted = DeleteFileW(L"kept.txt");

    QFile plain(QStringLiteral("plain.txt"));
    if (!plain.open(QIODevice::ReadOnly))
        return 2;
    const bool plainRenamed = MoveFileW(L"plain.txt", L"plain2.txt");
    std::printf("shared: renamed %d, read on %d, deleted %d; plain QFile: renamed %d\n", renamed,
                after == "2     X\r\n", deleted, plainRenamed);
    return renamed && deleted && before == "1     X\r\n" && after == "2     X\r\n" && !plainRenamed ? 0 : 1;
}
