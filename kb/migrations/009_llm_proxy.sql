-- Proxy URL of a configuration; empty means direct.
ALTER TABLE llm_configs ADD COLUMN proxy TEXT NOT NULL DEFAULT '';
