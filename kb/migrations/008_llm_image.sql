-- Image generation settings; an empty image_model means not configured.
ALTER TABLE llm_configs ADD COLUMN image_provider TEXT;
ALTER TABLE llm_configs ADD COLUMN image_api_key TEXT;
ALTER TABLE llm_configs ADD COLUMN image_api_key_salt TEXT NOT NULL DEFAULT '';
ALTER TABLE llm_configs ADD COLUMN image_api_key_nonce TEXT NOT NULL DEFAULT '';
ALTER TABLE llm_configs ADD COLUMN image_base_url TEXT;
ALTER TABLE llm_configs ADD COLUMN image_model TEXT;
