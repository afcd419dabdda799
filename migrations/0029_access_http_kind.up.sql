-- Admit controllers actuated by an HTTP request.
ALTER TABLE access_controllers DROP CONSTRAINT access_controllers_kind_check;
ALTER TABLE access_controllers ADD CONSTRAINT access_controllers_kind_check
    CHECK (kind IN ('mock', 'http'));
