#include "app/qttranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace tilt {

QString installQtTranslations()
{
    const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    const QString folders[] = {
        QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
        QLibraryInfo::path(QLibraryInfo::TranslationsPath),
    };
    for (const QString &folder : folders) {
        // qt_zh_CN is the catalogue that takes in each Qt module's own (qtbase_zh_CN, ...).
        auto *translator = new QTranslator(QCoreApplication::instance());
        if (translator->load(chinese, QStringLiteral("qt"), QStringLiteral("_"), folder)) {
            QCoreApplication::installTranslator(translator);
            return folder;
        }
        delete translator;
    }
    return {};
}

} // namespace tilt
