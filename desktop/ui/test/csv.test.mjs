import { test } from "node:test";
import assert from "node:assert/strict";
import { parseCsvRecords, parseCsv, previewCsv, entryFromItem, categoryFromType } from "../src/app/workbench/csv.js";

test("records: quotes, doubled quotes, embedded line breaks, CR, CRLF and blank records", () => {
  const text = '\uFEFFa,b\r\n"x, y","say ""hi"""\n"multi\nline",2\r,\n\n3,"4\r\n5"';
  assert.deepEqual(parseCsvRecords(text), [
    ["a", "b"],
    ["x, y", 'say "hi"'],
    ["multi\nline", "2"],
    ["3", "4\r\n5"],
  ]);
});

test("header is trimmed and lower-cased; cells trimmed; missing cells empty", () => {
  const { columns, rows } = parseCsv(" Name , PASSWORD ,Extra Col\n  GitHub  , s3cret \n");
  assert.deepEqual(columns, ["name", "password", "extra col"]);
  assert.equal(rows[0].get("name"), "GitHub");
  assert.equal(rows[0].get("password"), "s3cret");
  assert.equal(rows[0].get("extra col"), "");
});

test("mapping from a generic export with unknown columns, a BOM and a multi-line note", () => {
  const csv =
    "\uFEFFfolder,name,login_uri,login_username,login_password,login_totp,notes,favorite,type\n" +
    ",GitHub,https://github.com,octo,pw1,,,1,login\n" +
    ',Shopping list,,,,,"eggs\nmilk",,note\n' +
    ",Only a name,,,,,,,\n" +
    ",,,,,,,,\n";
  const p = previewCsv(csv, [{ name: "github", username: "OCTO", url: "https://GitHub.com" }]);
  assert.equal(p.total, 3); // data records; the quoted line break is not a record
  assert.equal(p.valid, 2);
  assert.equal(p.ignored, 1);
  assert.equal(p.duplicates, 1);
  assert.deepEqual(
    p.items.map((i) => [i.name, i.category, i.username, i.password, i.url, i.notes]),
    [
      ["GitHub", "Login", "octo", "pw1", "https://github.com", ""],
      ["Shopping list", "Note", "", "", "", "eggs\nmilk"],
    ],
  );
});

test("a file whose only data row has just a name: 0 valid, 1 ignored", () => {
  const p = previewCsv("name,password\nLonely,\n");
  assert.deepEqual([p.valid, p.total, p.ignored], [0, 1, 1]);
});

test("identity rows keep full name and document; names fall back to url, username, default", () => {
  const csv =
    "type,name,full name,cpf,email,phone,address,url,username,password,notes,otp\n" +
    'Identity,Me,Ana Souza,123.456.789-00,ana@x.example,555,"Rua 1\nApto 2",,,,,\n' +
    "login,,,,,,,https://a.example,,pw,,JBSWY3DP\n" +
    "login,,,,,,,,bob,pw,,\n" +
    ",,,,,,,,,,just a note,\n";
  const p = previewCsv(csv);
  const [id, byUrl, byUser, note] = p.items;
  assert.equal(id.category, "Identity");
  assert.deepEqual(id.identity, {
    full_name: "Ana Souza",
    email: "ana@x.example",
    phone: "555",
    document_id: "123.456.789-00",
    address: "Rua 1\nApto 2",
  });
  assert.equal(id.username, ""); // e-mail goes to the identity, not the user name
  assert.equal(byUrl.name, "https://a.example");
  assert.equal(byUrl.totp_secret, "JBSWY3DP");
  assert.equal(byUser.name, "bob");
  assert.deepEqual([note.name, note.category], ["Nota importada", "Note"]);

  const e = entryFromItem(id, { id: "u1", vaultId: "v", now: "T" });
  assert.equal(e.identity.document_id, "123.456.789-00");
  assert.equal(e.password, null);
  assert.equal(e.url, null);
  const l = entryFromItem(byUser, { id: "u2", vaultId: "v", now: "T" });
  assert.deepEqual(
    [l.username, l.password, l.url, l.notes, l.identity, l.vault_id],
    ["bob", "pw", null, null, null, "v"],
  );
});

test("category from the type text", () => {
  const cases = [
    ["Passport", "", "", "Identity"],
    ["Credit Card", "x", "", "Card"],
    ["cartao", "x", "", "Card"],
    ["Secure Note", "x", "", "Note"],
    ["", "", "some notes", "Note"],
    ["", "pw", "some notes", "Login"],
    ["whatever", "", "", "Login"],
  ];
  for (const [type, pw, notes, want] of cases) assert.equal(categoryFromType(type, pw, notes), want, type);
});

test("empty and header-only files give nothing to import", () => {
  for (const text of ["", "\uFEFF", "name,password\n", "\n\n"]) {
    const p = previewCsv(text);
    assert.deepEqual([p.valid, p.total, p.ignored], [0, 0, 0], JSON.stringify(text));
  }
});
