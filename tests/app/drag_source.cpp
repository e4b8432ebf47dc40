// SPDX-License-Identifier: GPL-3.0-or-later
// A window that drags files, for end-to-end tests on a real display: no command-line tool drops
// files, but this window, pressed and moved by xdotool, does. It shows a small window titled
// "tonvare drag source" at the top left; a mouse press on it starts a drag of the files named on
// the command line, carrying their URLs and, as file managers do, their paths as text. When the
// drag ends it prints "dropped" or "refused", and stays 20 seconds more (or until it is killed):
// the target fetches the dropped data from it after the drop.

#include <QApplication>
#include <QDrag>
#include <QFileInfo>
#include <QMimeData>
#include <QTextStream>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace {

class DragSource : public QWidget
{
public:
    explicit DragSource(const QStringList &paths)
        : m_paths(paths)
    {
        setWindowTitle(QStringLiteral("tonvare drag source"));
        setGeometry(0, 0, 120, 60);
    }

protected:
    void mousePressEvent(QMouseEvent *) override
    {
        auto *mime = new QMimeData;
        QList<QUrl> urls;
        for (const QString &path : m_paths)
            urls.append(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
        mime->setUrls(urls);
        mime->setText(m_paths.join(QLatin1Char('\n')));
        auto *drag = new QDrag(this);
        drag->setMimeData(mime);
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        QTextStream(stdout) << (action == Qt::IgnoreAction ? "refused" : "dropped") << Qt::endl;
        QTimer::singleShot(20000, qApp, &QApplication::quit);
    }

private:
    QStringList m_paths;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    DragSource source(QApplication::arguments().mid(1));
    source.show();
    return application.exec();
}
