-- Chunk vectors; the vector store may recreate this table with another dimension.
CREATE VIRTUAL TABLE IF NOT EXISTS vec_chunks USING vec0(
    chunk_id TEXT PRIMARY KEY,
    embedding float[1536]
);
