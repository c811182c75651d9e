-- The handheld application's database as the server meets it on a device:
-- the seven tables the synchronisation reads and writes and the device's own
-- event journal. The device's application owns this schema; the server
-- creates none of it, so tests build their databases from this file.
--
-- Codes and titles are TEXT, so a code of digits stays text. Every id is the
-- row id; the server picks the ids of the rows it inserts, except in
-- DOCDETAIL, whose rows it inserts without one. Codes are not unique: the
-- server may store a code again under a new id. Columns the server does not
-- write keep these defaults.

CREATE TABLE DOCUMENTS (
    id          INTEGER PRIMARY KEY,
    type        TEXT,
    title       TEXT,
    additional  TEXT,
    closed      INTEGER NOT NULL DEFAULT 0,
    createdAt   TEXT    DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE DOCDETAIL (
    id          INTEGER PRIMARY KEY,
    docId       INTEGER,
    barcodeId   INTEGER,
    cellId      INTEGER,
    userId      INTEGER,
    quantity    NUMERIC,
    plan        NUMERIC,
    additional  TEXT,
    createdAt   TEXT    DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX DOCDETAIL_docId ON DOCDETAIL (docId);

CREATE TABLE BARCODES (
    id          INTEGER PRIMARY KEY,
    barcode     TEXT NOT NULL,
    manualMade  INTEGER NOT NULL DEFAULT 0,
    title       TEXT,
    additional  TEXT
);
CREATE INDEX BARCODES_barcode ON BARCODES (barcode);

CREATE TABLE ITEMS (
    id          INTEGER PRIMARY KEY,
    extId       TEXT,
    title       TEXT,
    additional  TEXT
);

CREATE TABLE PACKAGES (
    id          INTEGER PRIMARY KEY,
    barcodeId   INTEGER,
    itemId      INTEGER,
    quantity    NUMERIC
);
CREATE INDEX PACKAGES_barcodeId ON PACKAGES (barcodeId);
CREATE INDEX PACKAGES_itemId ON PACKAGES (itemId);

CREATE TABLE CELLS (
    id          INTEGER PRIMARY KEY,
    title       TEXT,
    additional  TEXT
);

CREATE TABLE USERS (
    id          INTEGER PRIMARY KEY,
    extId       TEXT,
    title       TEXT,
    additional  TEXT,
    role        INTEGER NOT NULL DEFAULT 0  -- the device's own
);

-- What the device's users did and when; the server leaves it alone.
CREATE TABLE EVENTLOG (
    id          INTEGER PRIMARY KEY,
    createdAt   TEXT    DEFAULT CURRENT_TIMESTAMP,
    userId      INTEGER,
    docId       INTEGER,
    event       TEXT,
    additional  TEXT
);
