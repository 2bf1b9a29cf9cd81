-- Tags of an article: a JSON array of strings.
ALTER TABLE articles ADD COLUMN tags TEXT DEFAULT '[]';
