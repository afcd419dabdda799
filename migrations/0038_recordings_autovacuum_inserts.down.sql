DO $$
DECLARE
    part regclass;
BEGIN
    FOR part IN SELECT inhrelid::regclass FROM pg_inherits WHERE inhparent = 'recordings'::regclass LOOP
        EXECUTE format('ALTER TABLE %s RESET (autovacuum_vacuum_insert_threshold,'
                       ' autovacuum_vacuum_insert_scale_factor)', part);
    END LOOP;
END
$$;
