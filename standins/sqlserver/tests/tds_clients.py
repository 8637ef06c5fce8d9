"""SQL Server's own client stack (FreeTDS through pymssql) against the stand-in's TCP port.

usage: tds_clients.py PORT USER PASSWORD DATABASE
Prints "ok" and exits 0 when every check holds; a failed check raises.
"""
import datetime
import decimal
import sys

import pymssql

port, user, password, database = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


def connect(**extra):
    return pymssql.connect(server="127.0.0.1", port=port, user=user, password=password,
                           autocommit=True, login_timeout=10, **extra)


def error_number(cursor, sql):
    try:
        cursor.execute(sql)
    except pymssql.Error as e:
        return e.args[0]
    raise AssertionError("no error for " + sql[:60])


master = connect()
cur = master.cursor()
cur.execute("create database [%s]" % database)
assert error_number(cur, "frobnicate the server") == 102
assert error_number(cur, "create database [%s]" % database) == 1801
assert error_number(cur, "BACKUP DATABASE [nosuch] TO DISK='x.bak'") == 911

db = connect(database=database)
cur = db.cursor()
cur.execute("create table t(id integer, name text, amount real, data blob, at datetime)")
rows = [
    (1, "Zürich – naïve café ✓", 2.5, b"\x00\x01\xff", "2024-02-29 23:59:58.500"),
    (2, None, None, None, None),
    (3, "𝄞 beyond the basic plane", -1e300, b"", "1753-01-01 00:00:00"),
    (5000000000, "x" * 20000, 0.0, bytes(range(256)) * 40, "9999-12-31 23:59:59"),
]
for r in rows:
    cur.execute("insert into t values (%d, %s, %s, %s, %s)" % (
        r[0],
        "NULL" if r[1] is None else "N'" + r[1].replace("'", "''") + "'",
        "NULL" if r[2] is None else repr(r[2]),
        "NULL" if r[3] is None else "x'" + r[3].hex() + "'",
        "NULL" if r[4] is None else "'" + r[4] + "'"))
    assert cur.rowcount == 1, cur.rowcount
cur.execute("select id, name, amount, data, at from t order by id")
got = cur.fetchall()
assert [g[0] for g in got] == [r[0] for r in rows], got
assert [g[1] for g in got] == [r[1] for r in rows], [g[1] for g in got]
assert [g[2] for g in got] == [r[2] for r in rows]
assert [g[3] for g in got] == [r[3] for r in rows]
assert got[0][4] == datetime.datetime(2024, 2, 29, 23, 59, 58, 500000), got[0][4]
assert got[1][4] is None and got[2][4] == datetime.datetime(1753, 1, 1)
assert error_number(cur, "select nope from t") == 207
cur.execute("update t set amount = 1 where id < 3")
assert cur.rowcount == 2
# A batch of several megabytes is refused; the connection goes on.
assert error_number(cur, "select 1 -- " + "y" * (3 << 20)) == 50000
cur.execute("select count(*) from t")
assert cur.fetchone()[0] == 4
# The older protocol version clients still use.
old = connect(database=database, tds_version="7.1")
c = old.cursor()
c.execute("select id, name from t where id = 1")
assert c.fetchone() == (1, rows[0][1])

# What tools ask at connect, in master; T-SQL's values with their SQL Server types.
cur = master.cursor()
cur.execute("select @@VERSION, SERVERPROPERTY('ProductVersion'), DB_NAME()")
version, product, dbname = cur.fetchone()
assert version.startswith("Microsoft SQL Server 2022"), version
assert (product, dbname) == ("16.0.1000.6", "master"), (product, dbname)
cur.execute("select name from sys.databases where name = %s", (database,))
assert cur.fetchone() == (database,)
cur = db.cursor()
cur.execute("create table money_t (id int primary key, m money, x decimal(12,3), d date)")
cur.execute("insert into money_t values (1, 92233720368.4775, -123456789.125, '2024-02-29'), "
            "(2, NULL, NULL, NULL)")
cur.execute("select m, x, d, 'a' + 'b', 0x0102, cast('0001-01-01' as date) from money_t order by id")
got = cur.fetchall()
assert got[0] == (decimal.Decimal("92233720368.4775"), decimal.Decimal("-123456789.125"),
                  datetime.date(2024, 2, 29), "ab", b"\x01\x02", datetime.date(1, 1, 1)), got[0]
assert got[1][:3] == (None, None, None), got[1]
assert error_number(cur, "select 1/0") == 8134
assert error_number(cur, "insert into money_t (id) values (1)") == 2627

try:
    pymssql.connect(server="127.0.0.1", port=port, user=user, password=password + "x",
                    login_timeout=10)
    raise AssertionError("a wrong password logged in")
except pymssql.OperationalError as e:
    assert e.args[0][0] == 18456, e.args
    assert b"Login failed for user '%s'." % user.encode() in e.args[0][1], e.args
for conn in (master, db, old):
    conn.close()
print("ok")
