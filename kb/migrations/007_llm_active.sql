-- One active configuration; when none is active the newest becomes active.
ALTER TABLE llm_configs ADD COLUMN active INTEGER NOT NULL DEFAULT 0;
UPDATE llm_configs SET active = 1
WHERE id = (SELECT id FROM llm_configs ORDER BY created_at DESC LIMIT 1)
  AND NOT EXISTS (SELECT 1 FROM llm_configs WHERE active = 1);
