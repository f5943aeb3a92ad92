#include "shell/CQtDialog.h"

#include "shell/MessageInEnglish.h"

#include "shell/CDialogHost.h"
#include "shell/ControlIds.h"
#include "ui_MeterDialog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>

#include <cstdio>

namespace {
// Every control id of template 101; a form without one of them is refused.
constexpr int kTemplateIds[] = {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013,
                                1014, 1015, 1016, 1017, 1018, 1019, 1020, 1021, 1022, 1023, 1024, 1025, 1026,
                                1027, 1028, 1029, 1030, 1031, 1032, 1033, 1034, 1035, 1036, 1038, 1039};

// Enter and Escape arrive as these commands, as in a system dialog.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

QString ToQString(const std::string& strText) {
    return QString::fromUtf8(strText.data(), static_cast<qsizetype>(strText.size()));
}

std::string ToUtf8(const QString& strText) {
    const QByteArray utf8 = strText.toUtf8();
    return std::string(utf8.constData(), static_cast<size_t>(utf8.size()));
}

// The template asks for "Microsoft YaHei", which Linux machines rarely have;
// the fallback must carry Hangul, or the Korean labels show as boxes.
void SubstituteTemplateFont() {
    static const QString strFamily = QStringLiteral("Microsoft YaHei");
    if (!QFontDatabase::hasFamily(strFamily))
        QFont::insertSubstitutions(strFamily,
                                   {QStringLiteral("Noto Sans CJK KR"), QStringLiteral("Noto Sans KR"),
                                    QStringLiteral("NanumGothic"), QStringLiteral("UnDotum")});
}
} // namespace

CQtDialog::CQtDialog()
    : QDialog(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                           Qt::WindowStaysOnTopHint),
      m_pUi(std::make_unique<Ui::MeterDialog>()), m_pDigitsOnly(std::make_unique<QRegularExpressionValidator>(
                                                      QRegularExpression(QStringLiteral("[0-9]*")))) {
    SubstituteTemplateFont();
    m_pUi->setupUi(this);
    // The form positions are the template's dialog units times 2 in both
    // directions: one scale keeps the layout's proportions, and 2 leaves room
    // for the fallback font's taller Hangul line.
    setFixedSize(size());
    m_bUnseen = QGuiApplication::platformName() == QLatin1String("offscreen");
}

CQtDialog::~CQtDialog() {
    for (auto& [nId, pTimer] : m_timers)
        pTimer->stop();
}

bool CQtDialog::CollectItems(std::string& strError) {
    for (QWidget* pWidget : findChildren<QWidget*>()) {
        const QVariant id = pWidget->property("controlId");
        if (id.isValid())
            m_items[id.toInt()] = pWidget;
        // Group boxes come later in the template than some controls they
        // frame; kept at the bottom they never cover those controls' input.
        if (qobject_cast<QGroupBox*>(pWidget))
            pWidget->lower();
    }
    for (int nId : kTemplateIds) {
        if (!m_items.count(nId)) {
            strError = "control " + std::to_string(nId) + " is missing from dialog 101";
            return false;
        }
    }
    for (auto& [nId, pWidget] : m_items) {
        if (auto* pButton = qobject_cast<QAbstractButton*>(pWidget)) {
            const int nCommand = nId;
            connect(pButton, &QAbstractButton::clicked, this, [this, nCommand] { SendCommand(nCommand); });
        }
        if (auto* pEdit = qobject_cast<QLineEdit*>(pWidget)) {
            if (pEdit->property("digitsOnly").toBool())
                pEdit->setValidator(m_pDigitsOnly.get());
        }
    }
    return true;
}

std::unique_ptr<CQtDialog> CQtDialog::Create(CDialogHost* pHost, std::string& strError) {
    auto pDialog = std::make_unique<CQtDialog>();
    if (!pDialog->CollectItems(strError))
        return nullptr;
    CDialogHost::DialogProc(pDialog.get(), WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(pHost));
    return pDialog;
}

QWidget* CQtDialog::Item(int nId) const {
    auto it = m_items.find(nId);
    return it == m_items.end() ? nullptr : it->second;
}

void CQtDialog::SendCommand(int nId) {
    if (!m_bDestroyed)
        CDialogHost::DialogProc(this, WM_COMMAND, static_cast<uintptr_t>(nId), 0);
}

std::string CQtDialog::GetItemText(int nId) const {
    QWidget* pWidget = Item(nId);
    if (auto* pEdit = qobject_cast<QLineEdit*>(pWidget))
        return ToUtf8(pEdit->text());
    if (auto* pLabel = qobject_cast<QLabel*>(pWidget))
        return ToUtf8(pLabel->text());
    if (auto* pButton = qobject_cast<QAbstractButton*>(pWidget))
        return ToUtf8(pButton->text());
    return std::string();
}

void CQtDialog::SetItemText(int nId, const std::string& strText) {
    // An unattended tester whose start the dialog refuses (a policy without
    // "restapi", say) would otherwise say why to nobody.
    if (nId == IDC_MESSAGE && m_bUnseen && !strText.empty() && strText != GetItemText(nId)) {
        // The dialog keeps its own text; the console says it in English too.
        const std::string strEnglish = MessageInEnglish(strText);
        if (strEnglish.empty())
            std::printf("%20s %s\n", "dialog message", strText.c_str());
        else
            std::printf("%20s %s (%s)\n", "dialog message", strText.c_str(), strEnglish.c_str());
        std::fflush(stdout);
    }
    QWidget* pWidget = Item(nId);
    if (auto* pEdit = qobject_cast<QLineEdit*>(pWidget))
        pEdit->setText(ToQString(strText));
    else if (auto* pLabel = qobject_cast<QLabel*>(pWidget))
        pLabel->setText(ToQString(strText));
    else if (auto* pButton = qobject_cast<QAbstractButton*>(pWidget))
        pButton->setText(ToQString(strText));
}

void CQtDialog::EnableItem(int nId, bool bEnable) {
    if (QWidget* pWidget = Item(nId))
        pWidget->setEnabled(bEnable);
}

bool CQtDialog::IsItemEnabled(int nId) const {
    QWidget* pWidget = Item(nId);
    return pWidget && pWidget->isEnabled();
}

void CQtDialog::CheckItem(int nId, bool bChecked) {
    // Like a check set by message: no command follows.
    if (auto* pBox = qobject_cast<QCheckBox*>(Item(nId)))
        pBox->setChecked(bChecked);
}

bool CQtDialog::IsItemChecked(int nId) const {
    auto* pBox = qobject_cast<QCheckBox*>(Item(nId));
    return pBox && pBox->isChecked();
}

void CQtDialog::SetTitle(const std::string& strTitle) {
    setWindowTitle(ToQString(strTitle));
}

void CQtDialog::StartTimer(unsigned nTimerId, unsigned nPeriodMs) {
    auto& pTimer = m_timers[nTimerId];
    if (!pTimer) {
        pTimer = std::make_unique<QTimer>();
        connect(pTimer.get(), &QTimer::timeout, this, [this, nTimerId] {
            if (!m_bDestroyed)
                CDialogHost::DialogProc(this, WM_TIMER, nTimerId, 0);
        });
    }
    pTimer->start(static_cast<int>(nPeriodMs));
}

void CQtDialog::PostCommand(int nId) {
    QMetaObject::invokeMethod(
        this, [this, nId] { SendCommand(nId); }, Qt::QueuedConnection);
}

void CQtDialog::DestroyWindow() {
    if (m_bDestroyed)
        return;
    m_bDestroyed = true;
    for (auto& [nId, pTimer] : m_timers)
        pTimer->stop();
    hide();
    CDialogHost::DialogProc(this, WM_DESTROY, 0, 0);
}

void CQtDialog::PostQuit(int nExitCode) {
    QCoreApplication::exit(nExitCode);
}

void CQtDialog::QueueItemText(int nId, const std::string& strText) {
    // A queued call: the worker or monitor thread never waits for the GUI.
    QMetaObject::invokeMethod(
        this,
        [this, nId, strQText = ToQString(strText)] {
            if (!m_bDestroyed)
                if (QWidget* pWidget = Item(nId)) {
                    if (auto* pEdit = qobject_cast<QLineEdit*>(pWidget))
                        pEdit->setText(strQText);
                    else if (auto* pLabel = qobject_cast<QLabel*>(pWidget))
                        pLabel->setText(strQText);
                }
        },
        Qt::QueuedConnection);
}

void CQtDialog::SendClose() {
    if (!m_bDestroyed)
        CDialogHost::DialogProc(this, WM_CLOSE, 0, 0);
}

void CQtDialog::closeEvent(QCloseEvent* pEvent) {
    // The dialog procedure decides: the close handler saves, then the window
    // is destroyed through DestroyWindow.
    pEvent->ignore();
    SendClose();
}

void CQtDialog::keyPressEvent(QKeyEvent* pEvent) {
    switch (pEvent->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        // A focused push button takes Enter as its own click; otherwise the
        // dialog gets IDOK, which has no handler.
        auto* pButton = qobject_cast<QPushButton*>(focusWidget());
        const QVariant id = pButton ? pButton->property("controlId") : QVariant();
        SendCommand(id.isValid() ? id.toInt() : IDOK);
        return;
    }
    case Qt::Key_Escape:
        SendCommand(IDCANCEL);
        return;
    default:
        QDialog::keyPressEvent(pEvent);
    }
}

void CQtDialog::reject() {
    // Escape must not close the dialog behind the dialog procedure's back.
}
