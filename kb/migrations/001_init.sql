-- Knowledge bases, articles, chunks, LLM configurations and prompt templates.
CREATE TABLE IF NOT EXISTS knowledge_bases (
    id          TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    description TEXT,
    created_at  DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at  DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS articles (
    id                TEXT PRIMARY KEY,
    knowledge_base_id TEXT NOT NULL REFERENCES knowledge_bases(id),
    title             TEXT NOT NULL,
    content           TEXT NOT NULL,
    content_type      TEXT DEFAULT 'markdown',
    word_count        INTEGER,
    content_hash      TEXT,
    status            TEXT DEFAULT 'pending',
    created_at        DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at        DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_articles_kb ON articles(knowledge_base_id);
CREATE INDEX IF NOT EXISTS idx_articles_status ON articles(status);

CREATE TABLE IF NOT EXISTS article_chunks (
    id          TEXT PRIMARY KEY,
    article_id  TEXT NOT NULL REFERENCES articles(id),
    content     TEXT NOT NULL,
    chunk_index INTEGER NOT NULL,
    token_count INTEGER,
    created_at  DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_chunks_article ON article_chunks(article_id);

CREATE TABLE IF NOT EXISTS llm_configs (
    id            TEXT PRIMARY KEY,
    provider      TEXT NOT NULL,
    api_key       TEXT NOT NULL,
    api_key_salt  TEXT NOT NULL DEFAULT '',
    api_key_nonce TEXT NOT NULL DEFAULT '',
    base_url      TEXT,
    model         TEXT NOT NULL,
    embed_model   TEXT,
    embed_dim     INTEGER NOT NULL DEFAULT 1536,
    max_context   INTEGER NOT NULL DEFAULT 8192,
    created_at    DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS prompt_templates (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    platform   TEXT,
    template   TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
