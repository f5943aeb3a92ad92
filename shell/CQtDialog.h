#pragma once
#include "platform/IDialog.h"

#include <QDialog>

#include <map>
#include <memory>
#include <string>

class CDialogHost;
class QTimer;
class QValidator;
namespace Ui {
class MeterDialog;
}

// Dialog 101 on Qt: the Designer form plus the window calls of IDialog.
// Clicks, ticks and the close reach the host through CDialogHost::DialogProc,
// as window messages reached the dialog procedure.
class CQtDialog : public QDialog, public IDialog {
    Q_OBJECT
public:
    // Builds the form and sends WM_INITDIALOG with the host, so the
    // initialisation handler runs before the caller gets the dialog. Returns
    // null and the reason when the form lacks a control of the template.
    static std::unique_ptr<CQtDialog> Create(CDialogHost* pHost, std::string& strError);
    ~CQtDialog() override;

    std::string GetItemText(int nId) const override;
    void SetItemText(int nId, const std::string& strText) override;
    void EnableItem(int nId, bool bEnable) override;
    bool IsItemEnabled(int nId) const override;
    void CheckItem(int nId, bool bChecked) override;
    bool IsItemChecked(int nId) const override;
    void SetTitle(const std::string& strTitle) override;
    void StartTimer(unsigned nTimerId, unsigned nPeriodMs) override;
    void PostCommand(int nId) override;
    void DestroyWindow() override;
    void PostQuit(int nExitCode) override;
    void QueueItemText(int nId, const std::string& strText) override;

    // The same path as the window's close button: WM_CLOSE to the dialog
    // procedure, unless the window is gone already.
    void SendClose();

    // The widget of a control id, or null.
    QWidget* Item(int nId) const;
    bool IsDestroyed() const { return m_bDestroyed; }

    // Use Create: a dialog is complete only after WM_INITDIALOG.
    CQtDialog();

protected:
    void closeEvent(QCloseEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;
    void reject() override;

private:
    bool CollectItems(std::string& strError);
    void SendCommand(int nId);

    std::unique_ptr<Ui::MeterDialog> m_pUi;
    std::unique_ptr<QValidator> m_pDigitsOnly;
    std::map<int, QWidget*> m_items;
    std::map<unsigned, std::unique_ptr<QTimer>> m_timers;
    bool m_bDestroyed = false;
    // No one sees the dialog: its message line goes to the console too.
    bool m_bUnseen = false;
};
