#pragma once

#include <QObject>
#include <QString>

namespace corvane::app {

// The window's parts carry the name of their field as a property, one name
// per part, so that tests can find them. The object name is the style
// sheet's hook and several parts share one.
inline constexpr const char* FIELD_NAME_PROPERTY = "fieldName";

inline void name_field(QObject* part, const char* field) {
    part->setProperty(FIELD_NAME_PROPERTY, QString::fromLatin1(field));
}

}  // namespace corvane::app
