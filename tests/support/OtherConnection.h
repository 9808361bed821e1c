#pragma once

// A second connection to a database file, on the test's thread: it holds the file's write lock
// or changes the schema behind the program's back. Header-only.

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>
#include <chrono>
#include <gtest/gtest.h>

namespace velvora::test {

// For tests whose program waits on a busy database only briefly (see
// LibraryDatabaseFixture::reopenWithBusyTimeout): the other connection holds the write lock five
// times as long, so every write meets SQLITE_BUSY at least once and waits on.
constexpr std::chrono::milliseconds shortBusyTimeout{300};
constexpr std::chrono::milliseconds otherHoldsTheLock{1500};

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

    // Keeps every other connection from writing until releaseWriteLock().
    void holdWriteLock() { exec(QStringLiteral("BEGIN IMMEDIATE")); }
    void releaseWriteLock() { exec(QStringLiteral("COMMIT")); }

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
