// Library-wide code of the SIP stack shared by its parts.
