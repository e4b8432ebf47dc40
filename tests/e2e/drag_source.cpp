// A helper of the end-to-end test: a small window that starts a real drag of files when pressed.
// No command-line tool performs an X drag-and-drop, so the test presses the mouse on this window
// with xdotool and moves it onto the program, and the window system carries the drop there.
//
// Usage: drag_source FILE...
// The drag carries the files as URLs and their paths as text, one a line, as file managers offer
// them. When the drag ends, prints "accepted" or "refused", and exits with 0 or 1 five seconds
// later.

#include <QApplication>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <utility>

namespace {

class DragSource : public QLabel
{
public:
    explicit DragSource(QStringList paths)
        : QLabel(QStringLiteral("drag me"))
        , m_paths(std::move(paths))
    {
        setWindowTitle(QStringLiteral("tonvare drag source"));
        setAlignment(Qt::AlignCenter);
        setFixedSize(120, 80);
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        QList<QUrl> urls;
        for (const QString &path : m_paths)
            urls.append(QUrl::fromLocalFile(path));
        auto *data = new QMimeData;
        data->setUrls(urls);
        data->setText(m_paths.join(QLatin1Char('\n')));
        auto *drag = new QDrag(this);
        drag->setMimeData(data);
        // The drag's picture is a window of this program that follows the pointer. Kept beside the
        // pointer, not under it, so the drop lands on the window below and not on the picture.
        QPixmap picture(16, 16);
        picture.fill(Qt::darkBlue);
        drag->setPixmap(picture);
        drag->setHotSpot(QPoint(-8, -8));
        const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
        const bool accepted = action != Qt::IgnoreAction;
        std::puts(accepted ? "accepted" : "refused");
        std::fflush(stdout);
        // The drop's receiver fetches the data from this program after the drag has ended here, so
        // stay a while to answer it.
        QTimer::singleShot(5000, [accepted] { QCoreApplication::exit(accepted ? 0 : 1); });
    }

private:
    QStringList m_paths;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QStringList paths = QApplication::arguments().mid(1);
    if (paths.isEmpty()) {
        std::fputs("usage: drag_source FILE...\n", stderr);
        return 2;
    }
    DragSource source(paths);
    // Away from the top-left corner, where a window lands on a display without a window manager.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    source.move(screen.right() - 300, screen.bottom() - 250);
    source.show();
    return QApplication::exec();
}
