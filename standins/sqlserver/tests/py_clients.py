"""Python's SQL Server clients, pymssql (FreeTDS db-lib) and pyodbc with FreeTDS's ODBC driver,
against the stand-in's TCP port. FREETDSCONF chooses plain or TLS connections for both.

usage: py_clients.py PORT USER PASSWORD DATABASE RESULT_MIB [CLIENT...]
Prints one "ok <client>: <case>" line per case that held and "ok" at the end; a failed check
raises (exit status 1).
"""
import datetime
import os
import re
import sys

port, user, password, database = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
result_mib = int(sys.argv[5])
clients = sys.argv[6:] or ["pymssql", "pyodbc"]
BLOB = 65536
ODBC_DRIVER = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"
only = re.compile(os.environ["CASES"]) if os.environ.get("CASES") else None

# The slow statement a cancel interrupts: its first result arrives at once, the second counts
# for hours unless the server stops it.
SLOW = ("select 1 as started; with r(i) as (select 1 union all select i + 1 from r "
        "where i < 1000000000000) select count(*) from r")
LARGE = ("with r(i) as (select 1 union all select i + 1 from r where i < %d) "
         "select i, zeroblob(%d) as data from r" % ((result_mib << 20) // BLOB, BLOB))


def drain(cur, before_each_set=lambda: None):
    """Reads every result set of what the cursor ran."""
    while True:
        before_each_set()
        if cur.description:
            cur.fetchall()
        if not cur.nextset():
            return


class Pymssql:
    import pymssql as module

    def __init__(self):
        self.database = database + "_pymssql"

    def connect(self, db=None, pw=password, autocommit=True):
        return self.module.connect(server="127.0.0.1", port=port, user=user, password=pw, database=db or self.database,
                                   autocommit=autocommit, login_timeout=15)

    def login_error(self, e):
        return e.args[0][0], e.args[0][1].decode()

    def run_for_messages(self, conn, cur, sql):
        """Runs sql to its end; the messages it gave as (number, text), the number unknown here."""
        got = []
        conn._conn.set_msghandler(lambda state, severity, server, proc, line, text: got.append((None, text.decode())))
        cur.execute(sql)
        drain(cur)
        return got

    def error_number(self, e):
        return e.args[0]

    def parameterised(self, cur):
        # pymssql quotes the values into the text; sp_executesql itself goes as an RPC.
        cur.execute("select name from t where id = %s and name = %s", (2, "two"))
        assert rows(cur) == [("two",)]
        cur.callproc("sp_executesql", ("select @a * 2 as doubled", "@a int", 21))
        assert cur.nextset()  # pymssql's callproc stands before the first result set
        assert rows(cur) == [(42,)]

    def prepared(self, cur):
        handle = cur.callproc("sp_prepare", (self.module.output(int, 0), "@id int", "select name from t where id = @id"))[0]
        assert handle > 0, handle
        for id, name in ((1, "one"), (3, "three")):
            cur.callproc("sp_execute", (handle, id))
            assert cur.nextset()
            assert rows(cur) == [(name,)]
        cur.callproc("sp_unprepare", (handle,))

    def cancel(self, conn, cur):
        cur.execute(SLOW)
        assert cur.fetchall() == [(1,)]
        conn._conn.cancel()  # the second statement is running: an attention stops it


class Pyodbc:
    import pyodbc as module

    def __init__(self):
        self.database = database + "_pyodbc"

    def connect(self, db=None, pw=password, autocommit=True):
        return self.module.connect("DRIVER={%s};SERVER=127.0.0.1;PORT=%d;UID=%s;PWD=%s;DATABASE=%s;TDS_Version=7.4"
                                   % (ODBC_DRIVER, port, user, pw, db or self.database), autocommit=autocommit, timeout=15)

    def login_error(self, e):
        m = re.search(r"\((\d+)\)", e.args[1])
        return int(m.group(1)) if m else None, e.args[1]

    def run_for_messages(self, conn, cur, sql):
        got = []
        cur.execute(sql)
        drain(cur, lambda: got.extend((int(re.search(r"\((\d+)\)", state).group(1)), text.split("]")[-1])
                                      for state, text in cur.messages))
        return got

    def error_number(self, e):
        m = re.search(r"\((\d+)\) \(SQL", e.args[1]) or re.search(r"\((\d+)\)", e.args[1])
        return int(m.group(1)) if m else e.args

    def parameterised(self, cur):
        cur.execute("select name from t where id = ? and name = ?", 2, "two")
        assert cur.fetchall()[0][0] == "two"
        cur.execute("select ? * 2 as doubled", 21)
        assert cur.fetchone()[0] == 42

    def prepared(self, cur):
        # The driver prepares once and executes with each set of values.
        cur.fast_executemany = False
        cur.executemany("insert into t values (?, ?)", [(10, "ten"), (11, "eleven")])
        cur.execute("select name from t where id >= ? order by id", 10)
        assert [r[0] for r in cur.fetchall()] == ["ten", "eleven"]
        cur.execute("delete from t where id >= 10")

    def cancel(self, conn, cur):
        cur.execute(SLOW)
        assert cur.fetchone()[0] == 1
        cur.cancel()  # the second statement is running: an attention stops it


def rows(cur):
    return [tuple(r) for r in cur.fetchall()]


def run(client):
    c = client()
    setup = c.connect(db="master")
    cur = setup.cursor()
    cur.execute("create database [%s]" % c.database)
    setup.close()
    db = c.connect()
    cur = db.cursor()
    cur.execute("create table t(id integer, name text)")
    cur.execute("insert into t values (1, 'one'), (2, 'two'), (3, 'three')")
    db.close()

    def wrong_password():
        try:
            c.connect(pw=password + "x")
        except c.module.Error as e:
            number, text = c.login_error(e)
            assert number == 18456, (number, text)
            assert "Login failed for user '%s'." % user in text, text
            return
        raise AssertionError("a wrong password logged in")

    def typed_columns(conn, cur):
        cur.execute("select cast(7 as int) as i, 5000000000 as big, 2.5 as f, N'Grüße ✓' as s, "
                    "0x00ff10 as b, NULL as n from t where id = 1")
        assert rows(cur) == [(7, 5000000000, 2.5, "Grüße ✓", b"\x00\xff\x10", None)]
        cur.execute("create table typed(at datetime)")
        cur.execute("insert into typed values ('2024-02-29 23:59:58.500')")
        cur.execute("select at from typed")
        assert cur.fetchone()[0] == datetime.datetime(2024, 2, 29, 23, 59, 58, 500000)
        cur.execute("drop table typed")

    def transactions(conn, cur):
        tx = c.connect(autocommit=False)
        tc = tx.cursor()
        tc.execute("insert into t values (100, 'rolled back')")
        tx.rollback()
        tc.execute("insert into t values (101, 'committed')")
        tx.commit()
        tx.close()
        cur.execute("select id from t where id >= 100 order by id")
        assert [r[0] for r in cur.fetchall()] == [101]
        cur.execute("delete from t where id >= 100")

    def cancel(conn, cur):
        c.cancel(conn, cur)
        cur.execute("select count(*) from t")
        assert cur.fetchone()[0] == 3

    def result_sets(conn, cur):
        cur.execute("select id from t where id = 1; select name from t where id = 2; select 'last' as x")
        sets = [cur.fetchall()]
        while cur.nextset():
            sets.append(cur.fetchall())
        assert [[tuple(r) for r in s] for s in sets] == [[(1,)], [("two",)], [("last",)]], sets

    def error_number(conn, cur):
        try:
            cur.execute("use [no such database]")
            raise AssertionError("no error")
        except c.module.Error as e:
            assert c.error_number(e) == 911, e

    def large_result(conn, cur):
        cur.execute(LARGE)
        rows = size = 0
        while True:
            batch = cur.fetchmany(64)
            if not batch:
                break
            rows += len(batch)
            size += sum(len(r[1]) for r in batch)
        assert (rows, size) == ((result_mib << 20) // BLOB, result_mib << 20), (rows, size)

    def messages(conn, cur):
        got = c.run_for_messages(conn, cur, "print 'hello from print'; select 1 as x; raiserror('progress %d', 0, 1, 7)")
        assert [t for _, t in got] == ["hello from print", "progress 7"], got
        assert [n for n, _ in got] in ([0, 50000], [None, None]), got

    def backup_restore(conn, cur):
        tag = "%s_copy" % c.database
        for what, sql in (
                ("BACKUP DATABASE", "backup database [%s] to disk = '%s.bak' with stats = 50" % (c.database, tag)),
                ("RESTORE DATABASE", "restore database [%s] from disk = '%s.bak' with move '%s' to '%s.mdf', "
                                     "move '%s_log' to '%s.ldf', stats = 50" % (tag, tag, c.database, tag, c.database, tag))):
            texts = [t for _, t in c.run_for_messages(conn, cur, sql)]
            percents = [t for t in texts if t.endswith(" percent processed.")]
            assert len(percents) >= 2 and percents[-1] == "100 percent processed.", texts
            assert texts[-1].startswith(what + " successfully processed "), texts

    cases = [
        ("wrong password is refused with 18456", wrong_password),
        ("typed columns", typed_columns),
        ("parameterised query", lambda conn, cur: c.parameterised(cur)),
        ("prepared statement", lambda conn, cur: c.prepared(cur)),
        ("transaction commit and rollback", transactions),
        ("cancel of a running statement, the connection usable after", cancel),
        ("several result sets in one batch", result_sets),
        ("an error with its number", error_number),
        ("PRINT and RAISERROR with a low severity come as messages", messages),
        ("BACKUP and RESTORE with STATS messages", backup_restore),
        ("a large result streamed", large_result),
    ]
    for name, case in cases:
        if only and not only.search(name):
            continue
        if case is wrong_password:
            case()
        else:
            conn = c.connect()
            case(conn, conn.cursor())
            conn.close()
        print("ok %s: %s" % (client.__name__.lower(), name), flush=True)


for name in clients:
    run({"pymssql": Pymssql, "pyodbc": Pyodbc}[name])
print("ok")
