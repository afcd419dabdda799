-- Fails while an "http" controller exists.
ALTER TABLE access_controllers DROP CONSTRAINT access_controllers_kind_check;
ALTER TABLE access_controllers ADD CONSTRAINT access_controllers_kind_check
    CHECK (kind IN ('mock'));
