#pragma once
#include "platform/IDialog.h"
#include "shell/CPolicyPoll.h"

class CAgentFactory;
class CLoadControl;

// The handlers of the dialog's virtual-agent part, its check boxes, its
// timer and its close; main registers them in the dialog host.
void OnInitDialog(CPolicyPoll& poll, IDialog* hWnd);
// Each policy read that succeeds hands its load shape to load.
void OnTimer(CPolicyPoll& poll, CLoadControl& load, IDialog* hWnd);
void OnCheckRestApi(IDialog* hWnd);
void OnCheckStatus(IDialog* hWnd);
void OnCheckSystem(IDialog* hWnd);
void OnCheckPolicy(IDialog* hWnd);
void OnAgentStart(CAgentFactory& factory, IDialog* hWnd);
void OnAgentStop(CAgentFactory& factory, IDialog* hWnd);
void OnClose(CAgentFactory& factory, IDialog* hWnd);
