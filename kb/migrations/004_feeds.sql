-- RSS/Atom feeds and the source columns of articles taken from them.
CREATE TABLE IF NOT EXISTS feeds (
    id                   TEXT PRIMARY KEY,
    knowledge_base_id    TEXT NOT NULL REFERENCES knowledge_bases(id),
    url                  TEXT NOT NULL,
    title                TEXT,
    description          TEXT,
    interval_minutes     INTEGER NOT NULL DEFAULT 60,
    last_fetched_at      DATETIME,
    last_status          TEXT,
    last_error           TEXT,
    consecutive_failures INTEGER NOT NULL DEFAULT 0,
    enabled              INTEGER NOT NULL DEFAULT 1,
    created_at           DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (knowledge_base_id, url)
);
CREATE INDEX IF NOT EXISTS idx_feeds_kb ON feeds(knowledge_base_id);
CREATE INDEX IF NOT EXISTS idx_feeds_due ON feeds(enabled, last_fetched_at);

ALTER TABLE articles ADD COLUMN feed_id TEXT;
ALTER TABLE articles ADD COLUMN source_url TEXT;
ALTER TABLE articles ADD COLUMN source_guid TEXT;
ALTER TABLE articles ADD COLUMN published_at DATETIME;
CREATE INDEX IF NOT EXISTS idx_articles_feed ON articles(feed_id);
CREATE INDEX IF NOT EXISTS idx_articles_feed_guid ON articles(feed_id, source_guid);
