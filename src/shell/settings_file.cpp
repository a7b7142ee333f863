/*
 * Finds the user's INI settings file and reads it into a SettingsFile of key and value texts, or a
 * problem text saying why it could not. read_settings_file checks with QFileInfo that the path is
 * a readable file before QSettings opens it. read_entries then copies each key, stopping at a
 * value QSettings split into a list. QSettings' status, checked last, overrides that outcome.
 */
#include "shell/settings_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

namespace kestrova::shell {

namespace {

std::string utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

/// Each key with its value, or why a value cannot be taken as one text.
std::string read_entries(QSettings& settings, SettingsFile& file) {
    for (const QString& key : settings.allKeys()) {
        const QVariant value = settings.value(key);
        // QSettings splits an unquoted value at its commas.
        if (value.typeId() == QMetaType::QStringList)
            return utf8(key) + " holds a comma: put its value in double quotes";
        file.entries.emplace_back(utf8(key), utf8(value.toString()));
    }
    return {};
}

} // namespace

std::string settings_file_path() {
    const QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("kestrova"),
                             QStringLiteral("kestrova"));
    // encodeName gives the local file-name encoding, which read_settings_file undoes with
    // decodeName, so the path round-trips.
    return QFile::encodeName(settings.fileName()).toStdString();
}

SettingsFile read_settings_file(const std::string& path) {
    SettingsFile file;
    file.path = path;
    const QString name = QFile::decodeName(QByteArray::fromStdString(path));
    const QFileInfo info(name);
    // A missing file is not a problem: no entries and an empty problem text.
    if (!info.exists())
        return file;
    if (!info.isFile() || !info.isReadable()) {
        file.problem = "cannot be read";
        return file;
    }
    QSettings settings(name, QSettings::IniFormat);
    file.problem = read_entries(settings, file);
    // A status error discards any entries already gathered and replaces a comma problem with the
    // status's own message.
    if (settings.status() != QSettings::NoError) {
        file.entries.clear();
        file.problem = settings.status() == QSettings::FormatError
                           ? "is not a settings file in INI format"
                           : "cannot be read";
    }
    return file;
}

} // namespace kestrova::shell
