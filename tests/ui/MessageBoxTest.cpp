// The class-library layer's message boxes as they are shown: the text as it stands, the detail
// below it, and a box wide enough for its caption in the title bar.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <functional>

#include "platform/message_detail.h"
#include "platform/ui_hooks.h"
#include "platform/winctrl.h"

namespace {

struct ShownBox {
    bool shown = false;
    QString title;
    QString text;
    QString informative;
    QString detailed;
    QStringList plainLabels;  // the texts of the labels shown as plain text
    int width = 0;
    Qt::WindowModality modality = Qt::NonModal;
};

QMessageBox* VisibleBox() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

// Calls `show`, which shows a real box and returns once it is dismissed; the box is looked at
// once it is on the screen and then dismissed with its button. A box that never shows ends the
// wait after a generous deadline.
ShownBox Look(const std::function<void()>& show) {
    ShownBox seen;
    QElapsedTimer deadline;
    deadline.start();
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QMessageBox* box = VisibleBox();
        if (box == nullptr) {
            if (deadline.elapsed() > 20000) {
                poll.stop();
            }
            return;
        }
        seen.shown = true;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.informative = box->informativeText();
        seen.detailed = box->detailedText();
        for (QLabel* label : box->findChildren<QLabel*>()) {
            if (label->isVisible() && label->textFormat() == Qt::PlainText) {
                seen.plainLabels << label->text();
            }
        }
        seen.width = box->width();
        seen.modality = box->windowModality();
        poll.stop();
        box->buttons().front()->click();
    });
    poll.start();
    show();
    return seen;
}

class MessageBoxTest : public ::testing::Test {
  protected:
    void SetUp() override { qplat::SetMessageBoxHook({}); }
};

TEST_F(MessageBoxTest, TheDetailGoesBelowTheTextInSight) {
    const struct {
        const char* name;
        const char* detail;
    } cases[] = {
        {"a reason", "COM3 (/dev/ttyUSB0) is in use by process 42 (minicom)"},
        {"a reason that looks like markup", "held by <b>tool</b> & co"},
        {"none", nullptr},
        {"an empty one", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ShownBox box = Look(
            [&] { qplat::MessageBoxWithDetail(nullptr, "打开串口失败!", c.detail, "cap", MB_OK); });
        ASSERT_TRUE(box.shown);
        EXPECT_EQ(box.text, QString::fromUtf8("打开串口失败!"));
        EXPECT_EQ(box.title, QStringLiteral("cap"));
        EXPECT_EQ(box.detailed, QString()) << "no details behind a button";
        const QString detail = QString::fromUtf8(c.detail ? c.detail : "");
        EXPECT_EQ(box.informative, detail);
        // Shown as it stands, also what looks like markup.
        EXPECT_TRUE(box.plainLabels.contains(box.text));
        EXPECT_EQ(box.plainLabels.contains(detail), !detail.isEmpty())
            << box.plainLabels.join("|").toStdString();
        // A reason reads in lines of some length, not in a column as narrow as the short text.
        const QFontMetrics metrics(QApplication::font());
        EXPECT_GE(box.width,
                  std::min(metrics.horizontalAdvance(detail), 35 * metrics.averageCharWidth()));
    }
}

// A box without an owner ("打开文件失败") holds the whole program, not only a window.
TEST_F(MessageBoxTest, ABoxWithoutAnOwnerIsModalForTheProgram) {
    const ShownBox box = Look([] { MessageBoxA(nullptr, "打开文件失败", "", MB_OK); });
    ASSERT_TRUE(box.shown);
    EXPECT_EQ(box.modality, Qt::ApplicationModal);
}

TEST_F(MessageBoxTest, TheBoxIsWideEnoughForItsCaption) {
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    const QFontMetrics metrics(titleFont);
    const int screenWidth = QGuiApplication::primaryScreen()->availableGeometry().width();
    const struct {
        const char* name;
        std::string caption;
    } cases[] = {
        {"the program's name", "qintara-upgrade"},
        {"a long one", std::string(30, 'W') + " caption"},
        {"longer than the screen", std::string(400, 'W')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ShownBox box =
            Look([&] { MessageBoxA(nullptr, "升级成功!", c.caption.c_str(), MB_OK); });
        ASSERT_TRUE(box.shown);
        // The caption, and beside it the title bar's icon and three buttons, each about a line
        // and a half square.
        const int needed =
            metrics.horizontalAdvance(QString::fromStdString(c.caption)) + 6 * metrics.height();
        EXPECT_GE(box.width, std::min(needed, screenWidth * 3 / 4)) << "needs " << needed;
        EXPECT_LE(box.width, screenWidth);
    }
}

}  // namespace
