-- Pulse-width modulator: the output is high for `duty` of every 2**BITS clock cycles.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

entity pwm is
  generic (
    BITS : positive := 8
  );
  port (
    clk  : in  std_logic;
    duty : in  unsigned(BITS - 1 downto 0);
    o    : out std_logic
  );
end entity;

architecture rtl of pwm is
  signal counter : unsigned(BITS - 1 downto 0) := (others => '0');
begin
  process (clk)
  begin
    if rising_edge(clk) then
      counter <= counter + 1;
      if counter < duty then
        o <= '1';
      else
        o <= '0';
      end if;
    end if;
  end process;
end architecture;
