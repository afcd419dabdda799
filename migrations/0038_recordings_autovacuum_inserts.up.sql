-- The month partitions of the recording index only ever grow, and the
-- timeline reads them by index-only scans, which can skip the table only
-- for pages vacuum has marked all-visible. By default autovacuum comes back
-- to an insert-only table once a fifth of it is new, which late in a month
-- leaves days of footage unvisited. Each partition is visited instead once
-- 10,000 rows are new, whatever its size. PostgreSQL takes these settings
-- on the partitions only, not on the partitioned table; the partition
-- ensurer gives them to the months it creates from now on.
DO $$
DECLARE
    part regclass;
BEGIN
    FOR part IN SELECT inhrelid::regclass FROM pg_inherits WHERE inhparent = 'recordings'::regclass LOOP
        EXECUTE format('ALTER TABLE %s SET (autovacuum_vacuum_insert_threshold = 10000,'
                       ' autovacuum_vacuum_insert_scale_factor = 0)', part);
    END LOOP;
END
$$;
