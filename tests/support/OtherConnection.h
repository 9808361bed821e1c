#pragma once

// A second connection to a database file, on the test's thread: it holds the file's write lock
// or changes the schema behind the program's back. Header-only.

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>
#include <gtest/gtest.h>

namespace velvora::test {

class OtherConnection {
public:
    explicit OtherConnection(const QString& path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
    }
    ~OtherConnection() { QSqlDatabase::removeDatabase(name_); }
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;

    void exec(const QString& sql)
    {
        QSqlQuery query(QSqlDatabase::database(name_));
        EXPECT_TRUE(query.exec(sql)) << query.lastError().text().toStdString();
    }

    QVariant value(const QString& sql)
    {
        QSqlQuery query(QSqlDatabase::database(name_));
        EXPECT_TRUE(query.exec(sql) && query.next()) << sql.toStdString();
        return query.value(0);
    }

private:
    QString name_ = QStringLiteral("other-%1").arg(QUuid::createUuid().toString());
};

} // namespace velvora::test
