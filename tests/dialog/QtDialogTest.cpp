// The real form of dialog 101 under the offscreen platform, wired to a real
// factory as main wires it: controls, clicks, modules, the file dialog, the
// queued calls and the close.
#include "common/FileUtil.h"
#include "common/Globals.h"
#include "engine/CAgentFactory.h"
#include "engine/Settings.h"
#include "shell/BrowseModule.h"
#include "shell/CPolicyPoll.h"
#include "shell/CQtDialog.h"
#include "shell/LoadedModule.h"
#include "shell/RegisterDialogHandlers.h"
#include "shell/setDllPath.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QValidator>
#include <QtTest>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

namespace {
const QString kBin = QStringLiteral(PLINTA_BINARY_DIR "/bin/");
} // namespace

class QtDialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void controls_data();
    void controls();
    void groupBoxes();
    void window();
    void initialState();
    void agentStartAndStopByClicks();
    void checkBoxClick();
    void moduleThroughSetDllPath_data();
    void moduleThroughSetDllPath();
    void moduleThroughFileDialog();
    void queuedCallsRunOnTheLoop();
    void escapeLeavesTheDialogOpen();
    void closeSavesAndDestroys();

private:
    QWidget* Item(int nId) const { return m_pDialog->Item(nId); }
    QString Text(int nId) const { return QString::fromStdString(m_pDialog->GetItemText(nId)); }
    void Click(int nId) { QTest::mouseClick(Item(nId), Qt::LeftButton); }

    QTemporaryDir m_folder;
    Json::Value m_policy;
    std::unique_ptr<CPolicyPoll> m_pPoll;
    std::unique_ptr<LoadedModule> m_pModule;
    std::unique_ptr<CAgentFactory> m_pFactory;
    std::unique_ptr<CQtDialog> m_pDialog;
};

void QtDialogTest::initTestCase() {
    QVERIFY(m_folder.isValid());
    const std::string strFolder = m_folder.path().toStdString();
    CreateDirectoryTree(strFolder + "/Data");
    // The policy is polled by the flow tests; here the timer stays quiet.
    std::ofstream(strFolder + "/Data/PLINTA.json") << R"({"policy": false, "node": 2, "thread": 1})";
    g_config = Json::Value();
    m_pPoll = std::make_unique<CPolicyPoll>(
        m_policy, [](IDialog*, Json::Value&, const std::atomic<bool>&) { return false; });
    m_pModule = std::make_unique<LoadedModule>();
    m_pFactory = std::make_unique<CAgentFactory>(strFolder, strFolder + "/ticket.key");
    m_pFactory->m_fnRunLoop = [](CAgent&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    CAgentFactory* pFactory = m_pFactory.get();
    LoadedModule* pModule = m_pModule.get();
    RegisterDialogHandlers(*m_pFactory, *m_pPoll, *m_pModule,
                           [pFactory, pModule](IDialog* hWnd) { BrowseModule(*pFactory, *pModule, hWnd); });
    std::string strError;
    m_pDialog = CQtDialog::Create(m_pFactory.get(), strError);
    QVERIFY2(m_pDialog, strError.c_str());
    m_pFactory->m_hWnd = m_pDialog.get();
    m_pDialog->SetTitle("Quorve Marlow Meter");
    m_pDialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pDialog.get()));
}

void QtDialogTest::cleanupTestCase() {
    m_pFactory.reset();
    m_pDialog.reset();
    m_pModule.reset();
}

void QtDialogTest::controls_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("units");
    QTest::addColumn<QString>("flags");

    struct ROW {
        int nId;
        const char* pszKind;
        const char* pszText;
        QRect units;
        const char* pszFlags; // d: digits only, r: read-only, a: right-aligned
    } rows[] = {
        {1008, "QLabel", "선택된 경로", {16, 20, 188, 8}, ""},
        {1001, "QPushButton", "시작", {212, 37, 50, 14}, ""},
        {1002, "QPushButton", "찾아보기", {264, 17, 50, 14}, ""},
        {1003, "QPushButton", "종료", {264, 37, 50, 14}, ""},
        {1004, "QPushButton", "시작", {264, 85, 50, 20}, ""},
        {1005, "QPushButton", "종료", {264, 110, 50, 20}, ""},
        {1009, "QLabel", "에이전트 RESTAPI", {17, 88, 69, 8}, ""},
        {1006, "QLineEdit", nullptr, {88, 86, 170, 12}, ""},
        {1007, "QLabel", nullptr, {7, 294, 307, 21}, ""},
        {1010, "QLabel", "RESTAPI", {17, 225, 40, 8}, ""},
        {1011, "QLabel", "Node ", {154, 103, 25, 8}, ""},
        {1012, "QLineEdit", nullptr, {183, 102, 71, 12}, "da"},
        {1013, "QLabel", "Thread", {154, 120, 25, 8}, ""},
        {1014, "QLineEdit", nullptr, {183, 118, 72, 12}, "da"},
        {1015, "QLabel", "public/node/status", {17, 238, 69, 8}, ""},
        {1016, "QLabel", "public/node/system", {17, 253, 69, 8}, ""},
        {1017, "QLabel", "User Name", {17, 104, 46, 8}, ""},
        {1018, "QLineEdit", nullptr, {69, 102, 73, 12}, ""},
        {1019, "QLabel", "User Domain", {17, 120, 47, 8}, ""},
        {1020, "QLineEdit", nullptr, {69, 118, 72, 12}, ""},
        {1021, "QLabel", "RunLoop(sec)", {17, 195, 66, 8}, ""},
        {1022, "QLabel", "RunLoop(total)", {163, 195, 66, 8}, ""},
        {1024, "QLineEdit", nullptr, {86, 193, 58, 12}, "ra"},
        {1025, "QLineEdit", nullptr, {232, 192, 58, 12}, "ra"},
        {1023, "QCheckBox", "RESTAPI", {15, 149, 35, 10}, ""},
        {1026, "QCheckBox", "Status", {59, 149, 35, 10}, ""},
        {1028, "QCheckBox", "System", {103, 149, 39, 10}, ""},
        {1027, "QLabel", "Agent Instances", {17, 182, 66, 8}, ""},
        {1029, "QLineEdit", nullptr, {86, 180, 58, 12}, "ra"},
        {1030, "QLabel", "Running Threads", {163, 182, 66, 8}, ""},
        {1031, "QLineEdit", nullptr, {232, 180, 58, 12}, "ra"},
        {1032, "QLineEdit", nullptr, {87, 223, 58, 12}, "ra"},
        {1033, "QLineEdit", nullptr, {87, 236, 58, 12}, "ra"},
        {1034, "QLineEdit", nullptr, {87, 249, 58, 12}, "ra"},
        {1035, "QLabel", "연결 시간(초)", {17, 135, 47, 8}, ""},
        {1036, "QLineEdit", nullptr, {69, 133, 72, 12}, ""},
        {1038, "QLineEdit", nullptr, {88, 70, 170, 12}, ""},
        {1039, "QCheckBox", "설정 RESTAPI", {18, 72, 63, 10}, ""},
    };
    for (const ROW& row : rows)
        QTest::addRow("%d", row.nId) << row.nId << QString::fromLatin1(row.pszKind)
                                     << (row.pszText ? QString::fromUtf8(row.pszText) : QString())
                                     << row.units << QString::fromLatin1(row.pszFlags);
}

void QtDialogTest::controls() {
    QFETCH(int, id);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QRect, units);
    QFETCH(QString, flags);
    QWidget* pWidget = Item(id);
    QVERIFY(pWidget);
    QCOMPARE(QString::fromLatin1(pWidget->metaObject()->className()), kind);
    // One scale for the whole template: 2 pixels per dialog unit.
    QCOMPARE(pWidget->geometry(), QRect(units.x() * 2, units.y() * 2, units.width() * 2, units.height() * 2));
    if (!text.isNull())
        QCOMPARE(QString::fromStdString(m_pDialog->GetItemText(id)), text);
    if (auto* pEdit = qobject_cast<QLineEdit*>(pWidget)) {
        QCOMPARE(pEdit->isReadOnly(), flags.contains('r'));
        QCOMPARE(bool(pEdit->alignment() & Qt::AlignRight), flags.contains('a'));
        QCOMPARE(pEdit->validator() != nullptr, flags.contains('d'));
        if (flags.contains('d')) {
            QString strTyped = QStringLiteral("-12");
            int nPos = 0;
            QCOMPARE(pEdit->validator()->validate(strTyped, nPos), QValidator::Invalid);
        }
    }
    if (auto* pButton = qobject_cast<QPushButton*>(pWidget))
        QVERIFY(!pButton->autoDefault());
}

void QtDialogTest::groupBoxes() {
    QStringList titles;
    for (QGroupBox* pBox : m_pDialog->findChildren<QGroupBox*>())
        titles << pBox->title();
    titles.sort();
    QCOMPARE(titles, (QStringList{QStringLiteral("DLL 로드"), QStringLiteral("가상 에이전트 동작"),
                                  QStringLiteral("가상 에이전트 설정")}));
}

void QtDialogTest::window() {
    QCOMPARE(m_pDialog->windowTitle(), QStringLiteral("Quorve Marlow Meter"));
    QCOMPARE(m_pDialog->size(), QSize(642, 648));
    QVERIFY(m_pDialog->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(m_pDialog->windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(m_pDialog->font().family(), QStringLiteral("Microsoft YaHei"));
    QCOMPARE(m_pDialog->font().pointSize(), 10);
    // Whatever font stands in, it has the Hangul of the labels.
    const QFontMetrics metrics(Item(1009)->font());
    for (char32_t c : U"에이전트설정연결시간")
        if (c)
            QVERIFY2(metrics.inFontUcs4(c), qPrintable(QFontInfo(Item(1009)->font()).family()));
}

void QtDialogTest::initialState() {
    for (int nId : {1001, 1003, 1005, 1038})
        QVERIFY2(!Item(nId)->isEnabled(), qPrintable(QString::number(nId)));
    for (int nId : {1002, 1004, 1006, 1012, 1014, 1018, 1020, 1036})
        QVERIFY2(Item(nId)->isEnabled(), qPrintable(QString::number(nId)));
    QCOMPARE(qobject_cast<QLineEdit*>(Item(1012))->text(), QStringLiteral("2"));
    QCOMPARE(qobject_cast<QLineEdit*>(Item(1038))->text(),
             QString::fromUtf8(DefaultServerUrl()) + QStringLiteral("/api/v1/plinta"));
    QVERIFY(!qobject_cast<QCheckBox*>(Item(1039))->isChecked());
    QVERIFY(qobject_cast<QCheckBox*>(Item(1023))->isChecked());
}

void QtDialogTest::agentStartAndStopByClicks() {
    m_pDialog->SetItemText(1006, "http://127.0.0.1:9");
    Click(1004);
    QVERIFY(m_pFactory->m_bRunning);
    QVERIFY(!Item(1004)->isEnabled());
    QVERIFY(Item(1005)->isEnabled());
    QCOMPARE(Text(1007), QStringLiteral("Virtual Agent started."));
    // The monitor's figures arrive through the loop.
    QTRY_VERIFY_WITH_TIMEOUT(Text(1025).toULongLong() > 0, 20000);
    // The timer shows the worker and the monitor.
    QTRY_COMPARE_WITH_TIMEOUT(Text(1031), QStringLiteral("2"), 20000);

    Click(1005);
    QVERIFY(!m_pFactory->m_bRunning);
    QVERIFY(Item(1004)->isEnabled());
    QVERIFY(!Item(1005)->isEnabled());
    QCOMPARE(Text(1007), QStringLiteral("Virtual Agent is stopped."));
    std::ifstream saved(m_pFactory->m_strConfigPath);
    const std::string strSaved((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    QVERIFY(strSaved.find("VAGENT(0001)") != std::string::npos);
}

void QtDialogTest::checkBoxClick() {
    QVERIFY(!g_bPolicy);
    Click(1039);
    QVERIFY(g_bPolicy);
    QVERIFY(!Item(1006)->isEnabled());
    Click(1039);
    QVERIFY(!g_bPolicy);
    QVERIFY(Item(1006)->isEnabled());
    Click(1028);
    QVERIFY(!g_bSystem);
    Click(1028);
    QVERIFY(g_bSystem);
}

void QtDialogTest::moduleThroughSetDllPath_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("loads");
    QTest::newRow("Memory.so") << kBin + QStringLiteral("Memory.so") << true;
    QTest::newRow("CPU.so") << kBin + QStringLiteral("CPU.so") << true;
    QTest::newRow("not a library") << m_folder.filePath(QStringLiteral("Data/PLINTA.json")) << false;
}

void QtDialogTest::moduleThroughSetDllPath() {
    QFETCH(QString, path);
    QFETCH(bool, loads);
    m_pDialog->SetItemText(1007, "");
    const bool bStartWasEnabled = Item(1001)->isEnabled();
    setDllPath(*m_pFactory, *m_pModule, m_pDialog.get(), path.toStdString());
    QCOMPARE(qobject_cast<QLabel*>(Item(1008))->text(), path);
    if (!loads) {
        QVERIFY2(Text(1007).startsWith(QStringLiteral("LoadLibrary() failed - 8 ")), qPrintable(Text(1007)));
        QCOMPARE(Item(1001)->isEnabled(), bStartWasEnabled);
        return;
    }
    QCOMPARE(Text(1007), QString());
    QVERIFY(Item(1001)->isEnabled());
    QVERIFY(!Item(1003)->isEnabled());
    Click(1001);
    QVERIFY(m_pModule->bStarted);
    QVERIFY(!Item(1001)->isEnabled());
    QVERIFY(Item(1003)->isEnabled());
    Click(1003);
    QVERIFY(!m_pModule->bStarted);
    QVERIFY(Item(1001)->isEnabled());
    QVERIFY(!Item(1003)->isEnabled());
}

void QtDialogTest::moduleThroughFileDialog() {
    const QString strChoice = kBin + QStringLiteral("CPU.so");
    QString strTitle;
    QString strFolder;
    QStringList filters;
    QTimer::singleShot(0, this, [&] {
        // The file dialog is modal; it is answered from inside its own loop.
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()), 20000);
        auto* pFileDialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        strTitle = pFileDialog->windowTitle();
        strFolder = pFileDialog->directory().absolutePath();
        filters = pFileDialog->nameFilters();
        pFileDialog->selectFile(strChoice);
        QMetaObject::invokeMethod(pFileDialog, "accept");
    });
    Click(1002);
    QCOMPARE(strTitle, QStringLiteral("테스트 대상 DLL을 선택하세요."));
    QCOMPARE(strFolder, QString::fromStdString(GetModuleDirectory()));
    QCOMPARE(filters.size(), 1);
    QVERIFY(filters.first().contains(QStringLiteral("*.so")));
    QCOMPARE(qobject_cast<QLabel*>(Item(1008))->text(), strChoice);
    QVERIFY(m_pModule->module);
    QVERIFY(Item(1001)->isEnabled());

    // A cancel changes nothing.
    QTimer::singleShot(0, this, [] {
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()), 20000);
        qobject_cast<QFileDialog*>(QApplication::activeModalWidget())->reject();
    });
    Click(1002);
    QCOMPARE(qobject_cast<QLabel*>(Item(1008))->text(), strChoice);
    QVERIFY(m_pModule->module);
}

void QtDialogTest::queuedCallsRunOnTheLoop() {
    m_pDialog->SetItemText(1024, "0");
    std::thread worker([this] { m_pDialog->QueueItemText(1024, "42"); });
    worker.join();
    // Queued: nothing changes until the loop runs.
    QCOMPARE(Text(1024), QStringLiteral("0"));
    QTRY_COMPARE(Text(1024), QStringLiteral("42"));

    m_pDialog->SetItemText(1012, "");
    m_pDialog->SetItemText(1007, "before");
    m_pDialog->PostCommand(1004);
    QCOMPARE(Text(1007), QStringLiteral("before"));
    QTRY_COMPARE(Text(1007), QStringLiteral("Node 개수를 입력하세요."));
    QVERIFY(Item(1004)->isEnabled());
}

void QtDialogTest::escapeLeavesTheDialogOpen() {
    // From an edit, Enter and Escape are commands 1 and 2, which no handler takes.
    Item(1018)->setFocus();
    const QString strMessage = Text(1007);
    QTest::keyClick(Item(1018), Qt::Key_Escape);
    QTest::keyClick(Item(1018), Qt::Key_Return);
    QCOMPARE(Text(1007), strMessage);
    QVERIFY(m_pDialog->isVisible());
    QVERIFY(!m_pDialog->IsDestroyed());
}

void QtDialogTest::closeSavesAndDestroys() {
    m_pDialog->SetItemText(1018, "CLOSED");
    std::remove(m_pFactory->m_strConfigPath.c_str());
    m_pDialog->close();
    QVERIFY(m_pDialog->IsDestroyed());
    QVERIFY(!m_pDialog->isVisible());
    std::ifstream saved(m_pFactory->m_strConfigPath);
    const std::string strSaved((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    QVERIFY(strSaved.find("\"CLOSED\"") != std::string::npos);
}

QTEST_MAIN(QtDialogTest)
#include "QtDialogTest.moc"
