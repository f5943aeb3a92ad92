#include "shell/BrowseModule.h"

#include "common/FileUtil.h"
#include "shell/setDllPath.h"

#include <QFileDialog>
#include <QStringList>

#include <cstdio>

void BrowseModule(CDialogHost& host, LoadedModule& module, IDialog* hWnd) {
    const std::string strFolder = GetModuleDirectory();
    std::printf("%s\n", strFolder.c_str());
    QString strStart;
    if (!strFolder.empty() && DirectoryExists(strFolder))
        strStart = QString::fromStdString(strFolder);
    else
        std::printf("SHParseDisplayName() failed\n");

    // Without owner, as designed; kept above the meter, which stays on top.
    QFileDialog dialog(nullptr, QStringLiteral("테스트 대상 DLL을 선택하세요."), strStart,
                       QStringLiteral("Shared libraries (*.so)"));
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty())
        return;
    const QByteArray path = files.first().toUtf8();
    setDllPath(host, module, hWnd, std::string(path.constData(), static_cast<size_t>(path.size())));
}
