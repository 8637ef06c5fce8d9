"""One statement through pymssql (FreeTDS) against the stand-in's TCP port, as a DBA's script runs
DBCC CHECKDB.

usage: dbcc_client.py PORT USER PASSWORD STATEMENT
Prints "ok" and exits 0 when the statement ran without an error and returned no rows; prints
"error <number> <text>" and exits 1 when the server gave an error.
"""
import sys

import pymssql

port, user, password, statement = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
conn = pymssql.connect(server="127.0.0.1", port=port, user=user, password=password,
                       autocommit=True, login_timeout=10)
cur = conn.cursor()
try:
    cur.execute(statement)
except pymssql.Error as e:
    number, text = e.args[0], e.args[1]
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    print("error %s %s" % (number, text))
    sys.exit(1)
assert cur.description is None, cur.description
print("ok")
