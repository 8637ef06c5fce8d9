// The Node.js SQL Server drivers, tedious and the mssql package on it, against the stand-in's TCP
// port: every case once without and once with TLS.
//
// usage: NODE_PATH=<node_modules> node node_clients.js PORT USER PASSWORD DATABASE RESULT_MIB
// Prints one "ok <case>" line per case that held and "ok" at the end; exits 1 at the first that
// did not.
'use strict';
const assert = require('assert');
const { Connection, Request, TYPES } = require('tedious');
const mssql = require('mssql');

const [port, user, password, database] = [Number(process.argv[2]), process.argv[3], process.argv[4], process.argv[5]];
const resultMiB = Number(process.argv[6] || 200);
const blob = 65536;

function tediousConnect(tls, db, pw = password) {
  return new Promise((resolve, reject) => {
    const c = new Connection({
      server: '127.0.0.1',
      authentication: { type: 'default', options: { userName: user, password: pw } },
      options: { port, database: db, encrypt: tls, trustServerCertificate: true, connectTimeout: 15000,
                 requestTimeout: 0, rowCollectionOnRequestCompletion: false },
    });
    c.on('connect', (e) => (e ? reject(e) : resolve(c)));
    c.on('error', () => {});
    c.connect();
  });
}

// Runs a request; resolves with its result sets (rows as arrays of values), row count, messages
// and output parameters.
function run(c, sql, { params = [], batch = false, onRow } = {}) {
  return new Promise((resolve, reject) => {
    const out = { sets: [], rowCount: 0, infos: [], outputs: {} };
    const r = new Request(sql, (e, n) => (e ? reject(e) : resolve(Object.assign(out, { rowCount: n }))));
    for (const p of params) {
      if (p.output) r.addOutputParameter(p.name, p.type, p.value);
      else r.addParameter(p.name, p.type, p.value);
    }
    r.on('columnMetadata', (cols) => out.sets.push({ columns: cols.map((m) => m.colName), types: cols.map((m) => m.type.name), rows: [] }));
    r.on('row', (cols) => {
      if (onRow) return onRow(cols, r);
      out.sets[out.sets.length - 1].rows.push(cols.map((x) => x.value));
    });
    r.on('returnValue', (name, value) => { out.outputs[name] = value; });
    const info = (m) => out.infos.push([m.number, m.message]);
    c.on('infoMessage', info);
    r.on('requestCompleted', () => c.removeListener('infoMessage', info));
    if (batch) c.execSqlBatch(r); else c.execSql(r);
  });
}
const call = (f) => new Promise((resolve, reject) => f((e, ...v) => (e ? reject(e) : resolve(v))));

async function expectError(promise, number) {
  try {
    await promise;
  } catch (e) {
    assert.strictEqual(e.number, number, `error ${e.number} (${e.message}), expected ${number}`);
    return e;
  }
  assert.fail(`no error, expected ${number}`);
}

// The cases, each given a fresh connection to the test database.
const tediousCases = {
  async 'wrong password is refused with 18456'(tls) {
    try {
      await tediousConnect(tls, database, password + 'x');
    } catch (e) {
      assert.match(e.message, /Login failed for user/);
      return;
    }
    assert.fail('a wrong password logged in');
  },
  async 'typed columns'(c) {
    const r = await run(c, "select cast(7 as int) as i, 5000000000 as big, 2.5 as f, N'Grüße ✓' as s, " +
                           "0x00ff10 as b, NULL as n from t where id = 1", { batch: true });
    assert.deepStrictEqual(r.sets[0].types, ['IntN', 'IntN', 'FloatN', 'NVarChar', 'VarBinary', 'NVarChar']);
    const [i, big, f, s, b, n] = r.sets[0].rows[0];
    assert.deepStrictEqual([i, big, f, s, n], [7, '5000000000', 2.5, 'Grüße ✓', null]);
    assert.deepStrictEqual([...b], [0, 255, 16]);
  },
  async 'parameterised query with typed and output parameters'(c) {
    const r = await run(c, 'select id, name from t where id = @id and name = @name; set @doubled = @id * 2', {
      params: [{ name: 'id', type: TYPES.Int, value: 1 }, { name: 'name', type: TYPES.NVarChar, value: 'one' },
               { name: 'doubled', type: TYPES.BigInt, value: null, output: true }] });
    assert.deepStrictEqual(r.sets[0].rows, [[1, 'one']]);
    assert.strictEqual(Number(r.outputs.doubled), 2);
    const typed = await run(c, 'select @f as f, @b as b, @d as d, @n as n', {
      params: [{ name: 'f', type: TYPES.Float, value: 0.1 }, { name: 'b', type: TYPES.VarBinary, value: Buffer.from([1, 2]) },
               { name: 'd', type: TYPES.DateTime, value: new Date(Date.UTC(2024, 1, 29, 23, 59, 58)) },
               { name: 'n', type: TYPES.Int, value: null }] });
    const [f, b, d, n] = typed.sets[0].rows[0];
    assert.strictEqual(f, 0.1);
    assert.deepStrictEqual([...b], [1, 2]);
    assert.strictEqual(d, '2024-02-29 23:59:58.000');
    assert.strictEqual(n, null);
    await expectError(run(c, 'select @missing'), 137);
  },
  async 'prepared statement executed twice'(c) {
    const r = new Request('select name from t where id = @id', () => {});
    r.addParameter('id', TYPES.Int);
    await new Promise((resolve, reject) => { r.once('prepared', resolve); r.once('error', reject); c.prepare(r); });
    assert.ok(r.handle > 0, 'no handle');
    for (const [id, name] of [[1, 'one'], [2, 'two']]) {
      const names = [];
      await new Promise((resolve, reject) => {
        r.removeAllListeners('row');
        r.on('row', (cols) => names.push(cols[0].value));
        r.userCallback = r.callback = (e) => (e ? reject(e) : resolve());
        c.execute(r, { id });
      });
      assert.deepStrictEqual(names, [name]);
    }
    await new Promise((resolve) => { r.userCallback = r.callback = resolve; c.unprepare(r); });
  },
  async 'transaction commit and rollback'(c) {
    await call((cb) => c.beginTransaction(cb));
    await run(c, "insert into t values (100, 'rolled back')");
    await call((cb) => c.rollbackTransaction(cb));
    await call((cb) => c.beginTransaction(cb));
    await run(c, "insert into t values (101, 'committed')");
    await call((cb) => c.commitTransaction(cb));
    const r = await run(c, 'select id from t where id >= 100 order by id');
    assert.deepStrictEqual(r.sets[0].rows, [[101]]);
    await run(c, 'delete from t where id >= 100');
  },
  async 'cancel of a running statement, the connection usable after'(c) {
    // The first result's row arrives while the second statement counts for hours.
    const sql = 'select 1 as started; with r(i) as (select 1 union all select i + 1 from r ' +
                'where i < 1000000000000) select count(*) from r';
    await assert.rejects(run(c, sql, { onRow: () => c.cancel() }), (e) => e.code === 'ECANCEL');
    const after = await run(c, 'select count(*) from t');
    assert.deepStrictEqual(after.sets[0].rows, [[3]]);
  },
  async 'several result sets in one batch'(c) {
    const r = await run(c, 'select id from t where id = 1; select name from t where id = 2; ' +
                           "update t set name = name where id > 0; select 'last' as x", { batch: true });
    assert.deepStrictEqual(r.sets.map((s) => s.rows), [[[1]], [['two']], [['last']]]);
  },
  async 'an error with its number'(c) {
    await expectError(run(c, 'use [no such database]', { batch: true }), 911);
    await expectError(run(c, 'commit transaction'), 3902);
  },
  async 'PRINT and RAISERROR with a low severity come as messages'(c) {
    const r = await run(c, "print 'hello from print'; select 1 as x; raiserror('progress %d', 0, 1, 7)", { batch: true });
    assert.deepStrictEqual(r.infos, [[0, 'hello from print'], [50000, 'progress 7']]);
    assert.deepStrictEqual(r.sets[0].rows, [[1]]);
  },
  async 'BACKUP and RESTORE with STATS messages'(c, tag) {
    const backup = await run(c, `backup database [${database}] to disk = '${tag}.bak' with stats = 50`, { batch: true });
    assertProgress(backup.infos, 'BACKUP DATABASE');
    const restore = await run(c, `restore database [${tag}] from disk = '${tag}.bak' with move '${database}' to ` +
                                 `'${tag}.mdf', move '${database}_log' to '${tag}.ldf', stats = 50`, { batch: true });
    assertProgress(restore.infos, 'RESTORE DATABASE');
  },
  async 'a large result streamed'(c) {
    let bytes = 0, rows = 0;
    const n = (resultMiB << 20) / blob;
    await run(c, `with r(i) as (select 1 union all select i + 1 from r where i < ${n}) ` +
                 `select i, zeroblob(${blob}) as data from r`, { onRow: (cols) => { rows++; bytes += cols[1].value.length; } });
    assert.strictEqual(rows, n);
    assert.strictEqual(bytes, resultMiB << 20);
  },
};

// STATS progress (3211) up to 100 percent, then the completion (3014).
function assertProgress(infos, statement) {
  const percents = infos.filter(([n]) => n === 3211).map(([, m]) => m);
  assert.ok(percents.length >= 2 && percents[percents.length - 1] === '100 percent processed.', JSON.stringify(infos));
  const done = infos.filter(([n]) => n === 3014).map(([, m]) => m);
  assert.ok(done.length === 1 && done[0].startsWith(`${statement} successfully processed `), JSON.stringify(infos));
}

async function mssqlPool(tls, db, pw = password) {
  const pool = new mssql.ConnectionPool({
    server: '127.0.0.1', port, user, password: pw, database: db,
    options: { encrypt: tls, trustServerCertificate: true }, pool: { max: 2, min: 0 },
    connectionTimeout: 15000, requestTimeout: 0,
  });
  await pool.connect();
  return pool;
}

const mssqlCases = {
  async 'wrong password is refused with 18456'(tls) {
    await assert.rejects(mssqlPool(tls, database, password + 'x'), (e) => /Login failed for user/.test(e.message));
  },
  async 'typed columns'(pool) {
    const r = await pool.request().query("select cast(7 as int) as i, 2.5 as f, N'Grüße ✓' as s, 0x00ff as b from t where id = 1");
    assert.deepStrictEqual(r.recordset[0], { i: 7, f: 2.5, s: 'Grüße ✓', b: Buffer.from([0, 255]) });
    assert.strictEqual(r.recordset.columns.i.type, mssql.Int);
    assert.strictEqual(r.recordset.columns.s.type, mssql.NVarChar);
  },
  async 'parameterised query with typed and output parameters'(pool) {
    const r = await pool.request().input('id', mssql.Int, 2).output('name', mssql.NVarChar(50))
      .query('select @name = name from t where id = @id');
    assert.strictEqual(r.output.name, 'two');
  },
  async 'a pool without a database hands out connections, parameters work in master'(pool, tag, tls) {
    const master = await mssqlPool(tls, undefined);
    try {
      const r = await master.request().input('a', mssql.Int, 20).query('select @a + 1 as x, db_name() as db');
      assert.deepStrictEqual(r.recordset[0], { x: 21, db: 'master' });
    } finally {
      await master.close();
    }
  },
  async 'prepared statement executed twice'(pool) {
    const ps = new mssql.PreparedStatement(pool);
    ps.input('id', mssql.Int);
    await ps.prepare('select name from t where id = @id');
    try {
      assert.strictEqual((await ps.execute({ id: 1 })).recordset[0].name, 'one');
      assert.strictEqual((await ps.execute({ id: 2 })).recordset[0].name, 'two');
    } finally {
      await ps.unprepare();
    }
  },
  async 'transaction commit and rollback'(pool) {
    const tx = new mssql.Transaction(pool);
    await tx.begin();
    await new mssql.Request(tx).query("insert into t values (200, 'rolled back')");
    await tx.rollback();
    const ok = new mssql.Transaction(pool);
    await ok.begin();
    await new mssql.Request(ok).query("insert into t values (201, 'committed')");
    await ok.commit();
    const r = await pool.request().query('select id from t where id >= 200 order by id');
    assert.deepStrictEqual(r.recordset.map((x) => x.id), [201]);
    await pool.request().query('delete from t where id >= 200');
  },
  async 'cancel of a running statement, the connection usable after'(pool) {
    const request = pool.request();
    request.stream = true;
    const done = new Promise((resolve) => {
      request.on('error', (e) => resolve(e));
      request.on('done', () => resolve(null));
    });
    request.on('row', () => request.cancel());
    request.query('select 1 as started; with r(i) as (select 1 union all select i + 1 from r ' +
                  'where i < 1000000000000) select count(*) from r');
    const error = await done;
    assert.ok(error && error.code === 'ECANCEL', `not cancelled: ${error}`);
    const r = await pool.request().query('select count(*) as n from t');
    assert.strictEqual(r.recordset[0].n, 3);
  },
  async 'several result sets in one batch'(pool) {
    const r = await pool.request().batch("select id from t where id = 1; select name from t where id = 2");
    assert.deepStrictEqual(r.recordsets.map((s) => s.map((x) => Object.values(x)[0])), [[1], ['two']]);
  },
  async 'an error with its number'(pool) {
    await assert.rejects(pool.request().batch('use [no such database]'), (e) => e.number === 911);
  },
  async 'PRINT and RAISERROR with a low severity come as messages'(pool) {
    const request = pool.request();
    const infos = [];
    request.on('info', (m) => infos.push([m.number, m.message]));
    await request.batch("print 'hello from print'; raiserror('progress %d', 10, 1, 8)");
    assert.deepStrictEqual(infos, [[0, 'hello from print'], [50000, 'progress 8']]);
  },
  async 'BACKUP and RESTORE with STATS messages'(pool, tag) {
    for (const [what, sql] of [
      ['BACKUP DATABASE', `backup database [${database}] to disk = '${tag}.bak' with stats = 50`],
      ['RESTORE DATABASE', `restore database [${tag}] from disk = '${tag}.bak' with move '${database}' to ` +
                           `'${tag}.mdf', move '${database}_log' to '${tag}.ldf', stats = 50`]]) {
      const request = pool.request();
      const infos = [];
      request.on('info', (m) => infos.push([m.number, m.message]));
      await request.batch(sql);
      assertProgress(infos, what);
    }
  },
  async 'a large result streamed'(pool) {
    const n = (resultMiB << 20) / blob;
    const request = pool.request();
    request.stream = true;
    let rows = 0, bytes = 0;
    await new Promise((resolve, reject) => {
      request.on('row', (row) => { rows++; bytes += row.data.length; });
      request.on('error', reject);
      request.on('done', resolve);
      request.query(`with r(i) as (select 1 union all select i + 1 from r where i < ${n}) ` +
                    `select i, zeroblob(${blob}) as data from r`);
    });
    assert.strictEqual(rows, n);
    assert.strictEqual(bytes, resultMiB << 20);
  },
};

async function main() {
  const setup = await tediousConnect(false, 'master');
  await run(setup, `create database [${database}]`, { batch: true });
  setup.close();
  const db = await tediousConnect(false, database);
  await run(db, 'create table t(id integer, name text)', { batch: true });
  await run(db, "insert into t values (1, 'one'), (2, 'two'), (3, 'three')", { batch: true });
  db.close();
  const only = process.env.CASES ? new RegExp(process.env.CASES) : null;
  for (const tls of [false, true]) {
    const mode = tls ? 'TLS' : 'plain';
    const drivers = [
      ['tedious', tediousCases, () => tediousConnect(tls, database), (c) => c.close()],
      ['mssql', mssqlCases, () => mssqlPool(tls, database), (pool) => pool.close()],
    ];
    for (const [driver, cases, open, close] of drivers) {
      for (const [name, test] of Object.entries(cases)) {
        if (only && !only.test(name)) continue;
        if (name.startsWith('wrong password')) {
          await test(tls);
        } else {
          const connection = await open();
          try { await test(connection, `${database}_${driver}_${mode}`, tls); } finally { await close(connection); }
        }
        console.log(`ok ${driver} ${mode}: ${name}`);
      }
    }
  }
  console.log('ok');
}

main().catch((e) => {
  console.error('FAILED:', e);
  process.exit(1);
});
