-- History of title and summary generations.
CREATE TABLE IF NOT EXISTS generations (
    id                TEXT PRIMARY KEY,
    knowledge_base_id TEXT,
    type              TEXT NOT NULL,
    platform          TEXT,
    provider          TEXT,
    model             TEXT,
    prompt_tokens     INTEGER NOT NULL DEFAULT 0,
    completion_tokens INTEGER NOT NULL DEFAULT 0,
    total_tokens      INTEGER NOT NULL DEFAULT 0,
    cost_usd          REAL NOT NULL DEFAULT 0,
    cost_estimated    INTEGER NOT NULL DEFAULT 0,
    latency_ms        INTEGER NOT NULL DEFAULT 0,
    status            TEXT NOT NULL DEFAULT 'ok',
    error_code        INTEGER NOT NULL DEFAULT 0,
    error_message     TEXT,
    topic             TEXT,
    output_preview    TEXT,
    created_at        DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_generations_kb ON generations(knowledge_base_id);
CREATE INDEX IF NOT EXISTS idx_generations_type ON generations(type);
CREATE INDEX IF NOT EXISTS idx_generations_created ON generations(created_at);
