#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace corvane::app {

// The program keeps its texts in UTF-8; Qt wants QString.
inline QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string to_utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

}  // namespace corvane::app
