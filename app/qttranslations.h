#pragma once

#include <QString>

namespace tilt {

// Qt's own texts (the standard dialogs' buttons and questions, "replace?" among them) in the
// console's language: its interface is Chinese whatever the system's locale is. Qt's Chinese
// catalogue is looked for beside the program first (where a Windows build ships it), then in
// Qt's own translations folder. The folder it was loaded from, or empty when none has it: the
// window still works, with Qt's texts in English.
QString installQtTranslations();

} // namespace tilt
