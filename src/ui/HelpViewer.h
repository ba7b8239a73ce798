// The program's help: HTML pages shipped with it, one per topic, shown in a small window of
// its own with back and forward, so help works without a browser. Install() makes it the
// handler of every help request (HelpRequests).
#pragma once

#include <QDialog>
#include <QString>

class QTextBrowser;
class QPushButton;

// Topics the windows open; HelpContents (0) is the contents page.
constexpr int HelpTopicOptions = 1040;
constexpr int HelpTopicWipeMethods = 1050;
constexpr int HelpTopicSystemDrive = 1061;
constexpr int HelpTopicSupport = 2030;
constexpr int HelpTopicErrorReport = 4020;

class THelpViewer : public QDialog {
    Q_OBJECT

public:
    // The one viewer, made on first use.
    static THelpViewer* Instance();
    // Shows the page of topic; from is the window asking (unused but for placement). While
    // a modal dialog is open the viewer opens modal too, so that it can be used at all.
    static void ShowTopic(QWidget* from, int topic);
    // Routes the program's help requests here.
    static void Install();

    // The folder of the pages; empty (the default) is the shipped "help" folder.
    static void SetHelpFolder(const QString& folder);
    static QString HelpFolder();
    // The page file of a topic ("wipe-methods.html"), empty for a topic that has none.
    static QString TopicPage(int topic);

    // Loads the page of topic, or a page that says why it cannot be shown.
    void OpenTopic(int topic);
    // The title of the page shown.
    QString PageTitle() const;
    QTextBrowser* Browser() const { return browser; }

private:
    explicit THelpViewer(QWidget* parent = nullptr);
    void ShowProblem(const QString& title, const QString& text);
    void UpdateTitle();

    QTextBrowser* browser = nullptr;
    QPushButton* cmdBack = nullptr;
    QPushButton* cmdForward = nullptr;
    QPushButton* cmdContents = nullptr;
    QPushButton* cmdClose = nullptr;
};
