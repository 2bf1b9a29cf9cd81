-- The duplicate test of an import finds an article by its base and content
-- hash without reading the content of every article of the base.
CREATE INDEX IF NOT EXISTS idx_articles_kb_hash ON articles(knowledge_base_id, content_hash);
