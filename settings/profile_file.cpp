// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/profile_file.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace helpers {

namespace {

    // One line of the file as stored: its bytes without the line end, and the line end itself
    // ("\r\n", "\n", or empty for a last line without one). Lines a write does not touch go back
    // unchanged.
    struct RawLine
    {
        QByteArray text;
        QByteArray ending;
    };

    // Example: "a\r\nb\nc" gives ("a", "\r\n"), ("b", "\n"), ("c", ""). A final "\n" adds no empty
    // line, and empty input gives no lines.
    std::vector<RawLine> splitLines(const QByteArray &bytes)
    {
        std::vector<RawLine> lines;
        qsizetype start = 0;
        while (start < bytes.size()) {
            qsizetype newline = bytes.indexOf('\n', start);
            if (newline < 0) {
                lines.push_back({ bytes.mid(start), QByteArray() });
                break;
            }
            qsizetype textEnd = newline;
            // The guard keeps a line that is just "\n" from reaching back into the line before it.
            // A line that is just "\r\n" gets empty text.
            if (textEnd > start && bytes.at(textEnd - 1) == '\r')
                --textEnd;
            lines.push_back(
                { bytes.mid(start, textEnd - start), bytes.mid(textEnd, newline + 1 - textEnd) });
            start = newline + 1;
        }
        return lines;
    }

    // The name in a "[name]" line: the text between the "[" and the last "]", trimmed.
    std::optional<QString> sectionName(const QString &trimmedLine)
    {
        if (!trimmedLine.startsWith(QLatin1Char('[')))
            return std::nullopt;
        qsizetype close = trimmedLine.lastIndexOf(QLatin1Char(']'));
        // A "[" with no "]" gives -1. "[a]b" gives "a", and "[]" gives an empty name.
        if (close <= 0)
            return std::nullopt;
        return trimmedLine.mid(1, close - 1).trimmed();
    }

    struct KeyLine
    {
        QString name;
        QString value;
    };

    // The parts of a "name=value" line, split at its first "=", each trimmed. Comments, section
    // lines and lines without "=" are no key lines.
    std::optional<KeyLine> keyLine(const QString &trimmedLine)
    {
        // Only ";" starts a comment; "#x=1" is a key named "#x".
        if (trimmedLine.startsWith(QLatin1Char(';')) || sectionName(trimmedLine))
            return std::nullopt;
        // Example: "a = b=c" gives name "a" and value "b=c".
        qsizetype equals = trimmedLine.indexOf(QLatin1Char('='));
        if (equals < 0)
            return std::nullopt;
        return KeyLine { trimmedLine.left(equals).trimmed(),
            trimmedLine.mid(equals + 1).trimmed() };
    }

    bool sameName(const QString &a, const QString &b)
    {
        return a.compare(b, Qt::CaseInsensitive) == 0;
    }

    // Where a section and a key sit in the file, as line indexes; -1 when absent. sectionEnd is the
    // index of the line after the section's last line.
    struct Location
    {
        int sectionLine = -1;
        int sectionEnd = -1;
        int keyLine = -1;
    };

    // Sections and keys are matched case-blind after trimming. Only the first section with the
    // wanted name is searched, and only its first matching key counts. Keys above any section
    // header never match.
    Location locate(const std::vector<RawLine> &lines, const QString &section, const QString &key)
    {
        Location found;
        const QString wantedSection = section.trimmed();
        const QString wantedKey = key.trimmed();
        for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
            const QString trimmed = QString::fromUtf8(lines[i].text).trimmed();
            if (std::optional<QString> name = sectionName(trimmed)) {
                // The next header after the wanted one ends the scan. A later section with the
                // same name is never searched.
                if (found.sectionLine >= 0) {
                    found.sectionEnd = i;
                    return found;
                }
                if (sameName(*name, wantedSection))
                    found.sectionLine = i;
                continue;
            }
            if (found.sectionLine < 0 || found.keyLine >= 0)
                continue;
            if (std::optional<KeyLine> entry = keyLine(trimmed);
                entry && sameName(entry->name, wantedKey))
                found.keyLine = i;
        }
        if (found.sectionLine >= 0)
            found.sectionEnd = static_cast<int>(lines.size());
        return found;
    }

    std::optional<QString> storedValue(
        const QString &path, const QString &section, const QString &key)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const std::vector<RawLine> lines = splitLines(file.readAll());
        const Location found = locate(lines, section, key);
        if (found.keyLine < 0)
            return std::nullopt;
        // keyLine() cannot be empty here: locate() set keyLine only where keyLine() parsed the
        // same text.
        return keyLine(QString::fromUtf8(lines[found.keyLine].text).trimmed())->value;
    }

    QString withoutQuotes(const QString &value)
    {
        // Quotes are removed only in a matching pair: "'a'" gives "a", but "'a\"" stays as it is.
        if (value.size() >= 2
            && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\''))
            && value.back() == value.front())
            return value.mid(1, value.size() - 2);
        return value;
    }

    // Example: "+12abc" gives 12, "abc" gives 0, and "4294967297" wraps to 1.
    int leadingInteger(const QString &text)
    {
        qsizetype i = 0;
        bool negative = false;
        if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
            negative = text.at(i) == QLatin1Char('-');
            ++i;
        }
        // Unsigned arithmetic wraps as the 32-bit reader this stands in for did.
        std::uint32_t magnitude = 0;
        for (; i < text.size() && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9');
             ++i)
            magnitude = magnitude * 10u + static_cast<std::uint32_t>(text.at(i).unicode() - '0');
        if (negative)
            magnitude = 0u - magnitude;
        return static_cast<std::int32_t>(magnitude);
    }

    engine::Error failure(const char *what, const QString &path, const QString &reason)
    {
        return engine::Error { QStringLiteral("cannot %1 \"%2\": %3")
                                   .arg(QLatin1String(what), path, reason)
                                   .toStdString() };
    }

    // An exclusive advisory lock held for one read-modify-write. It lives on a file of its own:
    // the profile file is replaced by a rename, which would strand a lock taken on it.
    class WriteLock
    {
    public:
        // The lock file sits beside the profile as "<path>.lock". It is created when absent and
        // never removed.
        explicit WriteLock(const QString &profilePath)
            : m_lockPath(profilePath + QStringLiteral(".lock"))
        {
            const QByteArray name = QFile::encodeName(m_lockPath);
            m_descriptor = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (m_descriptor < 0) {
                // errno is copied now because later calls may overwrite it before error() is
                // asked.
                m_failure = errno;
                return;
            }
            // The call blocks until any other writer lets go and retries when a signal interrupts
            // it. On another failure the descriptor stays open until the destructor closes it.
            while (::flock(m_descriptor, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    m_failure = errno;
                    return;
                }
            }
        }
        ~WriteLock()
        {
            if (m_descriptor >= 0)
                ::close(m_descriptor);
        }
        WriteLock(const WriteLock &) = delete;
        WriteLock &operator=(const WriteLock &) = delete;

        std::optional<engine::Error> error() const
        {
            if (m_failure == 0)
                return std::nullopt;
            return failure("lock", m_lockPath, QString::fromLocal8Bit(std::strerror(m_failure)));
        }

    private:
        QString m_lockPath;
        int m_descriptor = -1;
        int m_failure = 0;
    };

    // joinLines() is the inverse of splitLines(), so lines left untouched come back byte for byte.
    QByteArray joinLines(const std::vector<RawLine> &lines)
    {
        QByteArray bytes;
        for (const RawLine &line : lines)
            bytes += line.text + line.ending;
        return bytes;
    }

} // namespace

QString profileString(const QString &path, const QString &section, const QString &key,
    const QString &defaultValue, int capacity)
{
    const std::optional<QString> value = storedValue(path, section, key);
    // The default is cut to the same length as a stored value. Example: a stored "\"hello\"" with
    // capacity 3 gives "hel", and a negative capacity gives an empty text.
    return (value ? withoutQuotes(*value) : defaultValue).left(qMax(capacity, 0));
}

int profileInt(const QString &path, const QString &section, const QString &key, int defaultValue)
{
    const std::optional<QString> value = storedValue(path, section, key);
    // "key=" gives the default, but "key=\"\"" has its quotes removed to empty text and reads as
    // 0.
    if (!value || value->isEmpty())
        return defaultValue;
    return leadingInteger(withoutQuotes(*value));
}

engine::Result<void> writeProfileString(
    const QString &path, const QString &section, const QString &key, const QString &value)
{
    // Without this an unset path would put the lock file in the working folder.
    if (path.isEmpty())
        return failure("write", path, QStringLiteral("no settings file named"));
    // The lock is held from here until the function returns, which covers the read, the commit and
    // the rename.
    WriteLock lock(path);
    if (std::optional<engine::Error> locked = lock.error())
        return *locked;

    QByteArray original;
    QFile current(path);
    // A missing file is written as new, starting from no lines.
    if (current.exists()) {
        if (!current.open(QIODevice::ReadOnly))
            return failure("read", path, current.errorString());
        original = current.readAll();
        current.close();
    }

    std::vector<RawLine> lines = splitLines(original);
    // New lines follow the file's own line ends; a new file gets the CR LF of the original layout.
    const QByteArray ending = lines.empty() || lines.front().ending.isEmpty()
        ? QByteArrayLiteral("\r\n")
        : lines.front().ending;
    const Location found = locate(lines, section, key);
    // The key keeps its stored spelling and case. Spaces around "=" are dropped, and the line's
    // own ending stays.
    if (found.keyLine >= 0) {
        RawLine &line = lines[found.keyLine];
        const QString storedName = keyLine(QString::fromUtf8(line.text).trimmed())->name;
        line.text = (storedName + QLatin1Char('=') + value).toUtf8();
    } else {
        // A new key goes after the last non-blank line of its section, so blank lines before the
        // next header stay after it. Example: "[a]", "x=1", "", "[b]" puts the new key before the
        // blank line. With no such section, a new header and the key go at the end of the file.
        int insertAt = static_cast<int>(lines.size());
        if (found.sectionLine >= 0) {
            insertAt = found.sectionLine + 1;
            for (int i = found.sectionLine + 1; i < found.sectionEnd; ++i) {
                if (!QString::fromUtf8(lines[i].text).trimmed().isEmpty())
                    insertAt = i + 1;
            }
        }
        // A last line without an ending gets one, so the new line does not run on from it.
        if (insertAt > 0 && lines[insertAt - 1].ending.isEmpty())
            lines[insertAt - 1].ending = ending;
        std::vector<RawLine> added;
        if (found.sectionLine < 0)
            added.push_back({ (QLatin1Char('[') + section + QLatin1Char(']')).toUtf8(), ending });
        added.push_back({ (key + QLatin1Char('=') + value).toUtf8(), ending });
        lines.insert(lines.begin() + insertAt, added.begin(), added.end());
    }

    // QSaveFile writes to a separate file and renames it over the path on commit(). A failed write
    // leaves the old file as it was.
    QSaveFile replacement(path);
    if (!replacement.open(QIODevice::WriteOnly))
        return failure("write", path, replacement.errorString());
    const QByteArray bytes = joinLines(lines);
    if (replacement.write(bytes) != bytes.size() || !replacement.commit())
        return failure("write", path, replacement.errorString());
    return {};
}

} // namespace helpers
